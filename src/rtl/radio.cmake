# The radio front end: libusb bridge (loaded at run time), bulk reader, demodulator and
# tuner drivers.
add_library(quillaby_radio STATIC
  ${CMAKE_CURRENT_LIST_DIR}/iq_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/libusb_loader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux_usb.cpp
  ${CMAKE_CURRENT_LIST_DIR}/r820t.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtl2832u.cpp)
target_include_directories(quillaby_radio PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quillaby_radio PUBLIC quillaby_util quillaby_asio quillaby_options ${CMAKE_DL_LIBS})
