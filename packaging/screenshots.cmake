# Four frames of one run (the time of day fixed, so the same pictures each time) at 1280 x 960,
# as retrace-scene-1.png .. retrace-scene-4.png.
#   cmake -DCAPTURE=retrace-capture -DOUTPUT=DIR "-DFRAMES=F1;F2;F3;F4" -P screenshots.cmake
file(REMOVE_RECURSE ${OUTPUT}/frames)
file(MAKE_DIRECTORY ${OUTPUT}/frames)
list(JOIN FRAMES "," selection)
execute_process(COMMAND ${CAPTURE} --time 12:00:00.00 --png ${OUTPUT}/frames --size 1280x960 --select ${selection}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
set(scene 0)
foreach(frame IN LISTS FRAMES)
  math(EXPR scene "${scene} + 1")
  string(LENGTH ${frame} digits)
  math(EXPR pad "6 - ${digits}")
  string(REPEAT 0 ${pad} zeros)
  file(RENAME ${OUTPUT}/frames/${zeros}${frame}.png ${OUTPUT}/retrace-scene-${scene}.png)
endforeach()
file(REMOVE_RECURSE ${OUTPUT}/frames)
