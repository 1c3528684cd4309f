# Runs systemd-analyze verify on the unit, with its ExecStart pointing at the built program
# (the installed path does not exist here). Any complaint fails, not only errors: the tool
# reports unknown keys and bad values as warnings with status 0.
# cmake -DUNIT=path -DPROGRAM=path -DWORK=folder -P verify_unit.cmake
file(READ ${UNIT} text)
string(REGEX REPLACE "ExecStart=/usr/bin/gradovikd( |\n)" "ExecStart=${PROGRAM}\\1" copy "${text}")
if(copy STREQUAL text)
  message(FATAL_ERROR "${UNIT} does not start /usr/bin/gradovikd")
endif()
file(MAKE_DIRECTORY ${WORK})
get_filename_component(name ${UNIT} NAME)
file(WRITE ${WORK}/${name} "${copy}")
execute_process(COMMAND systemd-analyze verify --man=no ${WORK}/${name}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify (status ${status}):\n${out}${err}")
endif()
