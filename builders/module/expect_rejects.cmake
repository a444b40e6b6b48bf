# Runs module_builder on faulty scores and instrument lists. Each must end with
# exit code 1, a single "file:line: what" line on stderr and no output file.
# Usage: cmake -DBUILDER=<module_builder> -DWORK_DIR=<dir> -P expect_rejects.cmake

cmake_minimum_required(VERSION 3.25)

# A small good song: one pattern, the beat channel struck every 8 rows.
# Lines 1..8 are the settings and the pattern line; row NN is on line 9 + NN.
set(score "name \"test\"\nspeed 6\ntempo 125\nglobal_volume 64\nchannels 7\npanning 0 0 0 0 0 0 0\norders 0\npattern 0\n")
set(empty "... .. .. ...")
foreach(row RANGE 63)
    math(EXPR beat "${row} % 8")
    if(beat EQUAL 0)
        set(kick "C-4 01 .. ...")
    else()
        set(kick "${empty}")
    endif()
    if(row LESS 10)
        set(number "0${row}")
    else()
        set(number "${row}")
    endif()
    string(APPEND score "${number} | ${empty} | ${empty} | ${empty} | ${empty} | ${empty} | ${empty} | ${kick}\n")
endforeach()

# Lines 1..12 instrument 1, lines 13..20 instrument 2.
set(instruments "instrument 1\nname \"kick\"\nfile \"kick.raw\"\nlength 800\nloop none\nvolume 32\nc2rate 22150\nused 1\nsynth voice\ntone 1\npitch_hz 100\ndecay_ms 20\ninstrument 2\nname \"\"\nfile \"\"\nlength 0\nloop none\nvolume 63\nc2rate 8363\nused 0\nsynth none\n")

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(failures 0)

# reject(<name> <score|instruments> <text to find> <replacement> <message after the file name>)
function(reject name target find replace expected)
    set(score_text "${score}")
    set(instrument_text "${instruments}")
    if(target STREQUAL "score")
        string(FIND "${score_text}" "${find}" found)
        string(REPLACE "${find}" "${replace}" score_text "${score_text}")
        set(faulty ${WORK_DIR}/${name}.score.txt)
    else()
        string(FIND "${instrument_text}" "${find}" found)
        string(REPLACE "${find}" "${replace}" instrument_text "${instrument_text}")
        set(faulty ${WORK_DIR}/${name}.instruments.txt)
    endif()
    if(found EQUAL -1)
        message(SEND_ERROR "${name}: the case does not apply ('${find}' not found)")
        math(EXPR failures "${failures} + 1")
        set(failures ${failures} PARENT_SCOPE)
        return()
    endif()
    set(score_file ${WORK_DIR}/${name}.score.txt)
    set(instrument_file ${WORK_DIR}/${name}.instruments.txt)
    file(WRITE ${score_file} "${score_text}")
    file(WRITE ${instrument_file} "${instrument_text}")
    set(out ${WORK_DIR}/${name}.bin)
    execute_process(COMMAND ${BUILDER} ${score_file} ${instrument_file} ${out}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
    string(FIND "${stderr}" "${faulty}${expected}" at)
    string(REGEX MATCHALL "\n" newlines "${stderr}")
    list(LENGTH newlines lines)
    file(GLOB leftovers ${out}*)
    if(NOT rc EQUAL 1)
        message(SEND_ERROR "${name}: exit code ${rc}, expected 1 (stderr '${stderr}')")
        math(EXPR failures "${failures} + 1")
    elseif(NOT at EQUAL 0 OR NOT lines EQUAL 1)
        message(SEND_ERROR "${name}: stderr was '${stderr}', expected one line starting '${faulty}${expected}'")
        math(EXPR failures "${failures} + 1")
    elseif(leftovers)
        message(SEND_ERROR "${name}: output left behind: ${leftovers}")
        math(EXPR failures "${failures} + 1")
    endif()
    set(failures ${failures} PARENT_SCOPE)
endfunction()

# Score faults.
reject(short_pattern score "63 | ${empty} | ${empty} | ${empty} | ${empty} | ${empty} | ${empty} | ${empty}\n" ""
       ":71: pattern 0 has 63 rows, not 64")
reject(row_out_of_order score "\n04 |" "\n05 |" ":13: expected row 04 here")
reject(extra_cell score "\n02 | ${empty}" "\n02 | ${empty} | ${empty}" ":11: a row has 7 cells, this one has 8")
reject(three_fields score "\n03 | ${empty}" "\n03 | ... .. .." ":12: channel 0: a cell has four fields")
reject(unknown_command score "\n05 | ${empty}" "\n05 | ... .. 20 D01" ":14: channel 0: command D is not one the song may use")
reject(other_speed score "\n05 | ${empty}" "\n05 | ... .. .. A06" ":14: channel 0: the speed command is used only as A04")
reject(other_special score "\n05 | ${empty}" "\n05 | ... .. .. S81" ":14: channel 0: the S command is used only as S87 or S8C")
reject(loud_volume score "\n06 | ${empty}" "\n06 | ... .. 65 ..." ":15: channel 0: volume 65 is outside 0..64")
reject(bad_note score "\n07 | ${empty}" "\n07 | H-4 01 .. ..." ":16: 'H-4' is not a note")
reject(note_alone score "\n07 | ${empty}" "\n07 | C-4 .. .. ..." ":16: channel 0: a note and its instrument are written together")
reject(unused_instrument score "\n09 | ${empty}" "\n09 | C-4 02 .. ..." ":18: channel 0: instrument 2 is struck but has no registered sample")
reject(missing_instrument score "\n09 | ${empty}" "\n09 | C-4 03 .. ..." ":18: channel 0: instrument 3 does not exist")
# Strikes the beat channel on rows 01..07 as well: 15 entries.
reject(busy_beat score "| ${empty}\n0" "| C-4 01 .. ...\n0" ":8: pattern 0 has 15 entries on beat channel 6, needs 6..9")
reject(no_such_pattern score "orders 0\n" "orders 0 3\n" ":7: order entry 3 names no pattern")
reject(too_few_channels score "channels 7\n" "channels 6\n" ":5: channel count 6 is outside 7..32")
reject(pattern_gap score "pattern 0\n" "pattern 1\n" ":8: pattern 0 is missing")
reject(twice score "tempo 125\n" "tempo 125\ntempo 120\n" ":4: 'tempo' is given twice")
reject(long_name score "name \"test\"" "name \"a name far longer than the header holds\"" ":1: the song name is longer than 28 characters")
# Instrument faults.
reject(loud_instrument instruments "volume 32\n" "volume 64\n" ":6: volume 64 outside 0..63")
reject(loop_past_end instruments "loop none\nvolume 32" "loop 100 900\nvolume 32" ":1: a looped sample needs loop start < loop end = length")
reject(noisy_loop instruments "loop none\nvolume 32" "loop 400 800\nvolume 32" ":1: a looped tone needs 'loop_cycles'")
reject(unknown_key instruments "decay_ms 20\n" "decay_ms 20\ncolour red\n" ":13: unknown key 'colour'")
reject(missing_rate instruments "c2rate 22150\n" "" ":12: instrument 1 lacks 'c2rate'")
reject(out_of_order instruments "instrument 2\n" "instrument 3\n" ":13: expected instrument 2")
reject(not_a_number instruments "pitch_hz 100\n" "pitch_hz 1OO\n" ":11: bad number '1OO' for pitch_hz")
reject(struck_nowhere instruments "name \"\"\nfile \"\"\nlength 0\nloop none\nvolume 63\nc2rate 8363\nused 0\nsynth none\n"
       "name \"hat\"\nfile \"\"\nlength 10\nloop none\nvolume 63\nc2rate 8363\nused 1\nsynth voice\nnoise 1\n"
       ":13: instrument 2 is marked used but no note strikes it")

# The instrument keys: each takes its value only in its form and range. A case replaces a
# line of instrument 1 (lines 1..12); keys instrument 1 lacks are added as line 13.
# "line | its replacement | message after the file name"
set(key_cases
    "name \"kick\"|name \"abcdefghijklmnopqrstuvwxyz123\"|:2: the sample name is longer than 28 characters"
    "name \"kick\"|name kick|:2: the sample name must be quoted text"
    "file \"kick.raw\"|file \"kick-drum.raw\"|:3: the sample file name is longer than 12 characters"
    "length 800|length 65536|:4: length 65536 outside 0..65535"
    "length 800\nloop none|length 800\nloop 800|:5: 'loop' takes 'none' or a start and an end"
    "length 800\nloop none|length 800\nloop 0 65536|:5: loop end 65536 outside 0..65535"
    "volume 32|volume -1|:6: volume -1 outside 0..63"
    "volume 32|volume 3.5|:6: bad integer '3.5' for volume"
    "volume 32|volume 32 32|:6: unexpected '32' after the last field of 'volume'"
    "c2rate 22150|c2rate 0|:7: c2rate 0 outside 1..65535"
    "c2rate 22150|c2rate 65536|:7: c2rate 65536 outside 1..65535"
    "used 1|used 2|:8: used 2 outside 0..1"
    "synth voice|synth maybe|:9: 'synth' is none or voice"
    "tone 1|tone 10.5|:10: tone 10.5 outside 0..10"
    "pitch_hz 100|pitch_hz 0.5|:11: pitch_hz 0.5 outside 1..20000"
    "pitch_hz 100|pitch_hz 20001|:11: pitch_hz 20001 outside 1..20000"
    "decay_ms 20|decay_ms -0.5|:12: decay_ms -0.5 outside 0..100000"
    "decay_ms 20|decay_ms|:12: 'decay_ms' takes one value"
    "decay_ms 20|decay_ms 20\nseed 0|:13: seed 0 outside 1..2147483647"
    "decay_ms 20|decay_ms 20\nseed 2147483648|:13: seed 2147483648 outside 1..2147483647"
    "decay_ms 20|decay_ms 20\npeak 128|:13: peak 128 outside 1..127"
    "decay_ms 20|decay_ms 20\nattack_ms 10000.5|:13: attack_ms 10000.5 outside 0..10000"
    "decay_ms 20|decay_ms 20\nsustain 1.01|:13: sustain 1.01 outside 0..1"
    "decay_ms 20|decay_ms 20\nrelease_ms 10001|:13: release_ms 10001 outside 0..10000"
    "decay_ms 20|decay_ms 20\ndrive 20.5|:13: drive 20.5 outside 0..20"
    "decay_ms 20|decay_ms 20\ntone_ms -1|:13: tone_ms -1 outside 0..100000"
    "decay_ms 20|decay_ms 20\nwave sawtooth|:13: 'wave' is sine, triangle, saw or square"
    "decay_ms 20|decay_ms 20\npitch_end_hz 0.5|:13: pitch_end_hz 0.5 outside 1..20000"
    "decay_ms 20|decay_ms 20\npitch_ms -1|:13: pitch_ms -1 outside 0..100000"
    "decay_ms 20|decay_ms 20\nstart_phase 1.5|:13: start_phase 1.5 outside 0..1"
    "decay_ms 20|decay_ms 20\nloop_cycles 1001|:13: loop_cycles 1001 outside 1..1000"
    "decay_ms 20|decay_ms 20\ncutoff_hz -1|:13: cutoff_hz -1 outside 0..100000"
    "decay_ms 20|decay_ms 20\ncutoff_end_hz 0.5|:13: cutoff_end_hz 0.5 outside 1..100000"
    "decay_ms 20|decay_ms 20\ncutoff_ms -1|:13: cutoff_ms -1 outside 0..100000"
    "decay_ms 20|decay_ms 20\ndamping 10001|:13: damping 10001 outside 0..10000"
    "decay_ms 20|decay_ms 20\ndetune_cents 101|:13: detune_cents 101 outside 0..100"
    "decay_ms 20|decay_ms 20\nnoise 11|:13: noise 11 outside 0..10"
    "decay_ms 20|decay_ms 20\nnoise_ms -1|:13: noise_ms -1 outside 0..100000"
    "decay_ms 20|decay_ms 20\nnoise_hz 0.5|:13: noise_hz 0.5 outside 1..100000"
    "decay_ms 20|decay_ms 20\nnoise_q 0.05|:13: noise_q 0.05 outside 0.1..50"
    "decay_ms 20|decay_ms 20\nnoise_filter notch|:13: 'noise_filter' is lowpass, bandpass or highpass"
)
set(n 0)
foreach(entry IN LISTS key_cases)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 find)
    list(GET parts 1 replace)
    list(GET parts 2 expected)
    math(EXPR n "${n} + 1")
    reject(key_${n} instruments "\n${find}\n" "\n${replace}\n" "${expected}")
endforeach()

# accept(<name> <instrument text>): the good score with these instruments builds to 1128
# bytes (header 105, 1 order, 2 records, one block of 2 + (8 entries of 3 bytes + 64 row
# ends + 2), 2 used bytes, 800 sample bytes) and leaves no temporary file.
function(accept name instrument_text)
    file(WRITE ${WORK_DIR}/${name}.score.txt "${score}")
    file(WRITE ${WORK_DIR}/${name}.instruments.txt "${instrument_text}")
    set(out ${WORK_DIR}/${name}.bin)
    execute_process(COMMAND ${BUILDER} ${WORK_DIR}/${name}.score.txt ${WORK_DIR}/${name}.instruments.txt ${out}
                    RESULT_VARIABLE rc ERROR_VARIABLE stderr)
    set(size 0)
    if(EXISTS ${out})
        file(SIZE ${out} size)
    endif()
    file(GLOB leftovers ${out}?*)
    if(NOT rc EQUAL 0 OR NOT size EQUAL 1128 OR leftovers)
        message(SEND_ERROR "${name}: exit code ${rc}, size ${size}, leftovers '${leftovers}', stderr '${stderr}'")
        math(EXPR failures "${failures} + 1")
    endif()
    set(failures ${failures} PARENT_SCOPE)
endfunction()

accept(good "${instruments}")
# Every range includes its ends.
string(REPLACE "volume 32\n" "volume 0\n" edges "${instruments}")
string(REPLACE "decay_ms 20\n" "decay_ms 0\nseed 2147483647\npeak 127\nattack_ms 10000\nsustain 1\nrelease_ms 10000\ndrive 20\ntone 10\ntone_ms 0\npitch_end_hz 1\npitch_ms 0\nstart_phase 1\ncutoff_hz 0\ncutoff_end_hz 1\ncutoff_ms 0\ndamping 10000\ndetune_cents 100\nnoise 10\nnoise_ms 0\nnoise_hz 1\nnoise_q 0.1\n" edges "${edges}")
string(REPLACE "tone 1\n" "" edges "${edges}")
accept(edges "${edges}")

# The output goes where its name leads: a symbolic link stays and its target (here not yet
# there, behind a second link) is written; a pipe is written straight into.
file(MAKE_DIRECTORY ${WORK_DIR}/links/inner)
file(CREATE_LINK ../target.bin ${WORK_DIR}/links/inner/first.bin SYMBOLIC)
file(CREATE_LINK inner/first.bin ${WORK_DIR}/links/second.bin SYMBOLIC)
execute_process(COMMAND ${BUILDER} ${WORK_DIR}/good.score.txt ${WORK_DIR}/good.instruments.txt ${WORK_DIR}/links/second.bin
                RESULT_VARIABLE rc OUTPUT_QUIET)
set(size 0)
if(EXISTS ${WORK_DIR}/links/target.bin)
    file(SIZE ${WORK_DIR}/links/target.bin size)
endif()
file(GLOB_RECURSE written LIST_DIRECTORIES false RELATIVE ${WORK_DIR}/links ${WORK_DIR}/links/*)
list(SORT written)
if(NOT rc EQUAL 0 OR NOT IS_SYMLINK ${WORK_DIR}/links/second.bin OR NOT size EQUAL 1128
   OR NOT written STREQUAL "inner/first.bin;second.bin;target.bin")
    message(SEND_ERROR "link: exit code ${rc}, target size ${size}, files '${written}'")
    math(EXPR failures "${failures} + 1")
endif()

set(pipe ${WORK_DIR}/pipe)
execute_process(COMMAND mkfifo ${pipe})
execute_process(COMMAND sh -c "timeout 20 cat \"$1\" > \"$2\" & \"$3\" \"$4\" \"$5\" \"$1\" > /dev/null; built=$?; wait; test -p \"$1\" && exit $built; exit 9"
                        sh ${pipe} ${WORK_DIR}/from_pipe.bin ${BUILDER} ${WORK_DIR}/good.score.txt ${WORK_DIR}/good.instruments.txt
                RESULT_VARIABLE rc TIMEOUT 30)
set(size 0)
if(EXISTS ${WORK_DIR}/from_pipe.bin)
    file(SIZE ${WORK_DIR}/from_pipe.bin size)
endif()
if(NOT rc EQUAL 0 OR NOT size EQUAL 1128)
    message(SEND_ERROR "pipe: exit code ${rc} (9: the pipe was replaced), ${size} bytes came through")
    math(EXPR failures "${failures} + 1")
endif()

if(failures GREATER 0)
    message(FATAL_ERROR "${failures} case(s) failed")
endif()
