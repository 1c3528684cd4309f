# Draws the icon at one size:
#   cmake -DRSVG=rsvg-convert -DSVG=gradovik.svg -DSIZE=48 -DOUTPUT=48/gradovik.png -P render_icon.cmake
# Below 24 pixels the marks °F and °C would be a blur of a few pixels: those sizes show the
# thermometer alone.
file(READ ${SVG} picture)
if(SIZE LESS 24)
  string(REGEX REPLACE "<!-- marks -->.*<!-- /marks -->" "" picture "${picture}")
endif()
get_filename_component(folder ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${folder})
file(WRITE ${OUTPUT}.svg "${picture}")
execute_process(COMMAND ${RSVG} --width ${SIZE} --height ${SIZE} --output ${OUTPUT} ${OUTPUT}.svg
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${RSVG} could not draw ${OUTPUT}")
endif()
