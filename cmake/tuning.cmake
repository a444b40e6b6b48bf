# GCC's SLP vectoriser merges neighbouring byte updates of a glow dot into one 16-bit access;
# along a line the next dot's access then overlaps the last one's store and stalls on every
# dot. Line drawing is faster without it.
set_source_files_properties(${CMAKE_SOURCE_DIR}/render/glow.cpp PROPERTIES
  COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-fno-tree-slp-vectorize>)
