# Runs picture_builder on malformed parameter files. Each must end with exit
# code 1, a single "file:line: what" line on stderr and no output file.
# Usage: cmake -DBUILDER=<picture_builder> -DWORK_DIR=<dir> -P expect_rejects.cmake

set(head "size 64 99\nsamples 2\nlight -1 -1 1\nambient 0.2\ndiffuse 0.8\ngain 1\n")
set(dot "bone ellipse 32 50 10 10 0 20 0.9\n")

# name | parameter text | expected message after "<file>"
set(cases
    "wrong_size|size 64 98\n|:1: the picture must be 64 x 99"
    "bad_integer|size 64 99\nsamples 4x\n|:2: bad integer '4x' for count"
    "twice|${head}gain 1\n${dot}|:7: 'gain' given twice"
    "missing_line|size 64 99\nsamples 2\nlight 1 1 1\nambient 0.2\ndiffuse 1\n${dot}|: missing 'gain' line"
    "unknown_command|${head}blob 1 2\n|:7: unknown command 'blob'"
    "unknown_shape|${head}bone square 1 2 3\n|:7: unknown shape 'square'"
    "missing_field|${head}bone ellipse 32 50 10 10 0 20\n|:7: 'bone' is missing its albedo"
    "extra_field|${head}bone ellipse 32 50 10 10 0 20 0.9 7\n|:7: unexpected '7'"
    "not_a_number|${head}bone ellipse 32 50 10 10 0 20 nan\n|:7: bad number 'nan' for albedo"
    "out_of_range|${head}bone ellipse 32 50 10 10 0 20 1.5\n|:7: albedo 1.5 outside 0..1"
    "odd_polygon|${head}bone poly 20 0.9 2\n  10 10 20 10\n  20 20 5\n|:7: polygon points must come in x y pairs"
    "two_point_polygon|${head}bone poly 20 0.9 2\n  10 10 20 10\n|:7: a polygon needs at least 3 points"
    "continuation_error|${head}bone poly 20 0.9 2\n  10 10 20 10\n  20 2x\n|:9: bad number '2x' for point y"
    "stray_numbers|12 3\n|:1: numbers before the first command"
    "not_ascii|size 64 99  # café\n|:1: non-ASCII or control character"
    "no_shapes|${head}|: no shapes"
    "touches_border|${head}bone ellipse 32 50 40 10 0 20 0.9\n|: the shapes reach the picture's border"
)

set(EXTENSION rix)
set(GOOD_TEXT "${head}${dot}")
set(GOOD_SIZE 7114)
include(${CMAKE_CURRENT_LIST_DIR}/../common/expect_rejects.cmake)
