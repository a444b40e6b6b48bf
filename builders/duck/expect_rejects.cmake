# Runs duck_builder on malformed parameter files. Each must end with exit
# code 1, a single "file:line: what" line on stderr and no output file.
# Usage: cmake -DBUILDER=<duck_builder> -DWORK_DIR=<dir> -P expect_rejects.cmake

set(hidden "hidden 0 0 0\nhidden 0 0 0\n")
set(ball "part ball 268 0 0 0 10 10 10 0 0 0\n")

# name | parameter text | expected message after "<file>"
set(cases
    "too_few_points|${hidden}part ball 267 0 0 0 10 10 10 0 0 0\n|: the parts hold 267 points"
    "too_many_points|${hidden}${ball}part extra 1 30 0 0 1 1 1 0 0 0\n|: the parts hold 269 points"
    "one_hidden|hidden 0 0 0\n${ball}|: needs two 'hidden' lines"
    "three_hidden|${hidden}hidden 0 0 0\n|:3: only two 'hidden' points"
    "same_name|${hidden}part a 134 0 0 0 10 10 10 0 0 0\npart a 134 0 40 0 10 10 10 0 0 0\n|:4: part 'a' given twice"
    "buried_part|${hidden}part a 134 0 0 0 10 10 10 0 0 0\npart b 134 0 0 0 5 5 5 0 0 0\n|:4: part 'b' lies almost wholly inside other parts"
    "outside_bounds|${hidden}part ball 268 0 0 0 50 10 10 0 0 0\n|:3: point "
    "beyond_radius|hidden 40 100 50\nhidden 0 0 0\n${ball}|:1: point 1 "
    "hidden_outside|hidden 0 0 0\nhidden 0 0 80\n${ball}|:2: point 270 "
    "missing_field|${hidden}part ball 268 0 0 0 10 10 10 0 0\n|:3: 'part' is missing its roll"
    "extra_field|${hidden}part ball 268 0 0 0 10 10 10 0 0 0 0\n|:3: unexpected '0'"
    "fractional_count|${hidden}part ball 26.5 0 0 0 10 10 10 0 0 0\n|:3: bad integer '26.5' for point count"
    "zero_radius|${hidden}part ball 268 0 0 0 0 10 10 0 0 0\n|:3: radius x 0 outside 0.1..200"
    "continuation_error|${hidden}part ball 268 0 0 0\n  10 10 1O 0 0 0\n|:4: bad number '1O' for radius z"
    "unknown_command|${hidden}wing 3\n|:3: unknown command 'wing'"
)

set(EXTENSION bin)
set(GOOD_TEXT "${hidden}${ball}")
set(GOOD_SIZE 3240)
include(${CMAKE_CURRENT_LIST_DIR}/../common/expect_rejects.cmake)
