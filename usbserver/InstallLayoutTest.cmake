cmake_minimum_required(VERSION 3.25)
# `cmake --install` of the build into a scratch prefix: whatever it lays out, the USB server, its
# units and its udev rule never land without the program the daemon admits beside the server.
set(prefix "${BUILD}/usb-install-layout-test")
file(REMOVE_RECURSE "${prefix}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${prefix}"
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}): ${err}")
endif()
set(bin "${prefix}/lib/quorvane/bin")
set(program lib/quorvane/bin/quorvane)
file(GLOB_RECURSE installed RELATIVE "${prefix}" "${prefix}/*")
file(REMOVE_RECURSE "${prefix}")
foreach(part IN ITEMS lib/systemd/system/quorvane-usbd.service lib/systemd/system/quorvane-usbd.socket
                      lib/udev/rules.d/70-quorvane-usb.rules lib/quorvane/bin/QuorvaneUSBServer)
  if(part IN_LIST installed AND NOT program IN_LIST installed)
    message(FATAL_ERROR "cmake --install laid out ${part} without the program the daemon admits "
                        "(${bin}/quorvane); installed: ${installed}")
  endif()
endforeach()
