// The instruction-set features a build level may use: where CPUID reports each, and which of
// them the compiler flags of the including source let the compiler use.
//
// Only constant data and compile-time functions live here. The start-up guard, compiled for the
// baseline x86-64, and the level's own sources both include it; a function emitted by both
// could be merged by the linker into the level's copy, which the guard must never call.
#pragma once

#include <cstdint>

namespace velto::cpu {

enum class Feature : uint8_t {
  // x86-64-v2
  cx16, lahf, popcnt, sse3, ssse3, sse4_1, sse4_2,
  // x86-64-v3
  avx, avx2, bmi1, bmi2, f16c, fma, lzcnt, movbe, xsave, os_ymm_state,
  // x86-64-v4
  avx512f, avx512bw, avx512cd, avx512dq, avx512vl, os_zmm_state,
  count
};

// Where a feature is reported: a bit set of one register of a CPUID leaf (sub-leaf 0), or, for
// the registers' state that the operating system saves and restores, bits of XCR0.
enum class Source : uint8_t { leaf1_ecx, leaf7_ebx, extended1_ecx, xcr0 };

struct Where {
  const char* name;  // as the error message names it
  Source source;
  uint32_t bits;     // every one of them must be set
};

// Indexed by Feature.
inline constexpr Where features[] = {
    {"cx16", Source::leaf1_ecx, 1u << 13},
    {"lahf", Source::extended1_ecx, 1u << 0},
    {"popcnt", Source::leaf1_ecx, 1u << 23},
    {"sse3", Source::leaf1_ecx, 1u << 0},
    {"ssse3", Source::leaf1_ecx, 1u << 9},
    {"sse4_1", Source::leaf1_ecx, 1u << 19},
    {"sse4_2", Source::leaf1_ecx, 1u << 20},
    {"avx", Source::leaf1_ecx, 1u << 28},
    {"avx2", Source::leaf7_ebx, 1u << 5},
    {"bmi1", Source::leaf7_ebx, 1u << 3},
    {"bmi2", Source::leaf7_ebx, 1u << 8},
    {"f16c", Source::leaf1_ecx, 1u << 29},
    {"fma", Source::leaf1_ecx, 1u << 12},
    {"lzcnt", Source::extended1_ecx, 1u << 5},
    {"movbe", Source::leaf1_ecx, 1u << 22},
    {"xsave", Source::leaf1_ecx, 1u << 26},
    {"256-bit registers", Source::xcr0, 0x6},     // SSE, AVX
    {"avx512f", Source::leaf7_ebx, 1u << 16},
    {"avx512bw", Source::leaf7_ebx, 1u << 30},
    {"avx512cd", Source::leaf7_ebx, 1u << 28},
    {"avx512dq", Source::leaf7_ebx, 1u << 17},
    {"avx512vl", Source::leaf7_ebx, 1u << 31},
    {"512-bit registers", Source::xcr0, 0xe6},  // + opmask, ZMM
};
static_assert(sizeof(features) / sizeof(features[0]) == std::size_t(Feature::count));

using FeatureSet = uint64_t;
constexpr FeatureSet bit(Feature feature) { return FeatureSet(1) << unsigned(feature); }

// The features the including source's flags let the compiler use, read off the compiler's own
// predefined macros: whatever -march a build passes, the set follows it.
consteval FeatureSet compiled_for() {
  FeatureSet set = 0;
#ifdef __GCC_HAVE_SYNC_COMPARE_AND_SWAP_16
  set |= bit(Feature::cx16);
#endif
#ifdef __LAHF_SAHF__
  set |= bit(Feature::lahf);
#endif
#ifdef __POPCNT__
  set |= bit(Feature::popcnt);
#endif
#ifdef __SSE3__
  set |= bit(Feature::sse3);
#endif
#ifdef __SSSE3__
  set |= bit(Feature::ssse3);
#endif
#ifdef __SSE4_1__
  set |= bit(Feature::sse4_1);
#endif
#ifdef __SSE4_2__
  set |= bit(Feature::sse4_2);
#endif
#ifdef __AVX__
  set |= bit(Feature::avx) | bit(Feature::os_ymm_state);
#endif
#ifdef __AVX2__
  set |= bit(Feature::avx2);
#endif
#ifdef __BMI__
  set |= bit(Feature::bmi1);
#endif
#ifdef __BMI2__
  set |= bit(Feature::bmi2);
#endif
#ifdef __F16C__
  set |= bit(Feature::f16c);
#endif
#ifdef __FMA__
  set |= bit(Feature::fma);
#endif
#ifdef __LZCNT__
  set |= bit(Feature::lzcnt);
#endif
#ifdef __MOVBE__
  set |= bit(Feature::movbe);
#endif
#ifdef __XSAVE__
  set |= bit(Feature::xsave);
#endif
#ifdef __AVX512F__
  set |= bit(Feature::avx512f) | bit(Feature::os_zmm_state);
#endif
#ifdef __AVX512BW__
  set |= bit(Feature::avx512bw);
#endif
#ifdef __AVX512CD__
  set |= bit(Feature::avx512cd);
#endif
#ifdef __AVX512DQ__
  set |= bit(Feature::avx512dq);
#endif
#ifdef __AVX512VL__
  set |= bit(Feature::avx512vl);
#endif
  return set;
}

}  // namespace velto::cpu
