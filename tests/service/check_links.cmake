# Fails unless the program's dynamic section names Qt Core and no Qt GUI, Widgets or D-Bus.
# cmake -DPROGRAM=path -P check_links.cmake
execute_process(COMMAND readelf --dynamic ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${PROGRAM}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dynamic}")
if(NOT needed MATCHES "libQt6Core")
  message(FATAL_ERROR "no Qt Core among the libraries of ${PROGRAM}: ${needed}")
endif()
if(needed MATCHES "libQt6(Gui|Widgets|DBus)")
  message(FATAL_ERROR "${PROGRAM} links ${CMAKE_MATCH_0}: ${needed}")
endif()
message(STATUS "${PROGRAM} needs: ${needed}")
