# Build step: turns the dashboard's files into one C++ source with a byte array per file, a
# gzip variant of each made here, and an ETag from the content's hash, so that the server stays
# one file and pays for none of this at run time.
#   cmake -DMANIFEST=<file with "url path" lines> -DOUTPUT=<.cpp> -DGZIP=<gzip program> -P embed_assets.cmake
cmake_minimum_required(VERSION 3.25)

file(STRINGS "${MANIFEST}" lines)
get_filename_component(workDir "${OUTPUT}" DIRECTORY)

function(as_bytes file outVar)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  if(hexLength EQUAL 0)
    set(${outVar} "" PARENT_SCOPE)
    return()
  endif()
  # 32 bytes per line keeps the generated file readable by editors and compilers alike.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPEAT "0x..," 32 row)
  string(REGEX REPLACE "(${row})" "\\1\n" bytes "${bytes}")
  set(${outVar} "${bytes}" PARENT_SCOPE)
endfunction()

function(content_type path outVar)
  get_filename_component(ext "${path}" LAST_EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  else()
    message(FATAL_ERROR "no content type known for ${path}")
  endif()
  set(${outVar} "${type}" PARENT_SCOPE)
endfunction()

set(arrays "")
set(table "")
set(index 0)
foreach(line IN LISTS lines)
  string(REGEX MATCH "^([^ ]+) (.+)$" matched "${line}")
  if(NOT matched)
    continue()
  endif()
  set(url "${CMAKE_MATCH_1}")
  set(source "${CMAKE_MATCH_2}")
  if(NOT EXISTS "${source}")
    message(FATAL_ERROR "dashboard file missing: ${source}")
  endif()
  content_type("${url}" type)
  file(SHA256 "${source}" digest)
  string(SUBSTRING "${digest}" 0 20 tag)

  set(gzFile "${workDir}/asset${index}.gz")
  # -n leaves the name and time out of the header, so equal content gives equal bytes.
  execute_process(COMMAND "${GZIP}" -9 -n -c "${source}" OUTPUT_FILE "${gzFile}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed for ${source}")
  endif()
  file(SIZE "${source}" plainSize)
  file(SIZE "${gzFile}" gzSize)

  as_bytes("${source}" plainBytes)
  string(APPEND arrays "alignas(16) const unsigned char kPlain${index}[] = {\n${plainBytes}0};\n")
  # A compressed variant that saves nothing is not offered.
  if(gzSize LESS plainSize)
    as_bytes("${gzFile}" gzBytes)
    string(APPEND arrays "alignas(16) const unsigned char kGzip${index}[] = {\n${gzBytes}0};\n")
    set(gzRef "{kGzip${index}, ${gzSize}}")
  else()
    set(gzRef "{}")
  endif()
  file(REMOVE "${gzFile}")
  string(APPEND table "    {\"${url}\", \"${type}\", \"\\\"${tag}\\\"\", {kPlain${index}, ${plainSize}}, ${gzRef}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated at build time from the dashboard's files; do not edit.
#include \"web/assets.h\"

namespace quillaby::web {
namespace {
${arrays}
const Asset kAssets[] = {
${table}};
}  // namespace

std::span<const Asset> allAssets() {
    return kAssets;
}

}  // namespace quillaby::web
")

file(WRITE "${OUTPUT}" "${text}")
