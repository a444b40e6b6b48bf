# Runs an asset builder on malformed parameter files: each must end with exit code 1, a single
# "file:line: what" line on stderr and no output file; then a good file must still build to
# GOOD_SIZE bytes and leave no temporary file.
# The including script sets: BUILDER, WORK_DIR (from -D), cases ("name|text|message" entries),
# EXTENSION (of the output file), GOOD_TEXT and GOOD_SIZE.

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(failures 0)
foreach(entry IN LISTS cases)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 text)
    list(GET parts 2 expected)
    set(params ${WORK_DIR}/${name}.txt)
    set(out ${WORK_DIR}/${name}.${EXTENSION})
    file(WRITE ${params} "${text}")
    execute_process(COMMAND ${BUILDER} ${params} ${out}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
    string(FIND "${stderr}" "${params}${expected}" at)
    string(REGEX MATCHALL "\n" newlines "${stderr}")
    list(LENGTH newlines lines)
    if(NOT rc EQUAL 1)
        message(SEND_ERROR "${name}: exit code ${rc}, expected 1")
        math(EXPR failures "${failures} + 1")
    elseif(NOT at EQUAL 0 OR NOT lines EQUAL 1)
        message(SEND_ERROR "${name}: stderr was '${stderr}', expected one line starting '${params}${expected}'")
        math(EXPR failures "${failures} + 1")
    elseif(EXISTS ${out} OR EXISTS ${out}.tmp)
        message(SEND_ERROR "${name}: an output file was left behind")
        math(EXPR failures "${failures} + 1")
    endif()
endforeach()

file(WRITE ${WORK_DIR}/good.txt "${GOOD_TEXT}")
execute_process(COMMAND ${BUILDER} ${WORK_DIR}/good.txt ${WORK_DIR}/good.${EXTENSION} RESULT_VARIABLE rc)
set(size 0)
if(EXISTS ${WORK_DIR}/good.${EXTENSION})
    file(SIZE ${WORK_DIR}/good.${EXTENSION} size)
endif()
if(NOT rc EQUAL 0 OR NOT size EQUAL ${GOOD_SIZE} OR EXISTS ${WORK_DIR}/good.${EXTENSION}.tmp)
    message(SEND_ERROR "good: exit code ${rc}, size ${size}")
    math(EXPR failures "${failures} + 1")
endif()

if(failures GREATER 0)
    message(FATAL_ERROR "${failures} case(s) failed")
endif()
