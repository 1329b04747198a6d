# Packet decoding: decoder core, protocol parsers and their checks. No Asio here.
add_library(quillaby_decoder STATIC
  ${CMAKE_CURRENT_LIST_DIR}/decoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parsers/gf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parsers/scm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parsers/r900.cpp)
target_include_directories(quillaby_decoder PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quillaby_decoder PUBLIC quillaby_util quillaby_options)
