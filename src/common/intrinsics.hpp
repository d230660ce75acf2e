// The x86 intrinsics, and whether the 512-bit paths are compiled: VELTO_WIDE_VECTORS is
// defined where they are. The kernels test that macro alone, never the compiler's own
// __AVX512F__, so that one switch chooses between the real instructions and the emulated ones.
//  - A level compiled for AVX-512 takes the compiler's intrinsics.
//  - The emulated test build of the 512-bit level (VELTO_EMULATE_512, set by the build's
//    v4_emulated option) compiles the same paths for an instruction set without AVX-512, with
//    portable versions of the intrinsics, so that CPUs without it run that level's own code.
//  - Any other level takes the compiler's intrinsics and compiles the narrower paths.
#pragma once

#if defined(VELTO_EMULATE_512)
#include "common/intrinsics_emulated.hpp"
#define VELTO_WIDE_VECTORS 1
#else
#include <immintrin.h>
#if defined(__AVX512F__)
#define VELTO_WIDE_VECTORS 1
#endif
#endif
