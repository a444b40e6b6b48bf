#pragma once

// A function marked RETRACE_AVX2_CLONE is built twice, plain and for AVX2, and the loader picks
// the one the processor runs. Not under the sanitizers: the clone's resolver runs before their
// run-time is set up; not in Windows executables, which have no resolved functions to choose
// the clone.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define RETRACE_AVX2_CLONE __attribute__((target_clones("avx2", "default")))
#else
#define RETRACE_AVX2_CLONE
#endif
