// The instruction-set extensions the kernels may use, probed once per
// process, for every kernel family (Reed-Solomon, GF(2^8) regions, BCH
// locators, CRCs, SHA-256) alike.
//
// ULVAR_CPU takes features away, never adds them, so that every path a
// machine has can be run and compared on it: "portable" turns off all of
// them (the plain C++ code runs everywhere), and a list of feature names
// separated by commas or spaces ("avx2,avx512") turns off those. Names are
// the ones of cpu_feature_name; unknown words are ignored. A kernel that
// needs several features (an AVX-512 carry-less fold needs avx512 and
// vpclmulqdq) runs only when all of them are on, so turning off a base
// feature turns off what is built on it.
//
// Every path gives the same bytes; only the speed differs.
#pragma once

#include <cstdint>

enum CpuFeature : uint32_t {
    CPU_SSE2 = 1u << 0,
    CPU_SSSE3 = 1u << 1,
    CPU_SSE41 = 1u << 2,
    CPU_PCLMUL = 1u << 3,
    CPU_AVX2 = 1u << 4,
    CPU_SHA = 1u << 5,
    CPU_AVX512 = 1u << 6,  // AVX-512 F, BW and VL, with the OS saving the registers
    CPU_GFNI = 1u << 7,
    CPU_VPCLMUL = 1u << 8,
};
constexpr int CPU_FEATURE_COUNT = 9;

// The features this process may use: those the CPU has, less those
// ULVAR_CPU turns off. Probed on first call, then fixed.
uint32_t cpu_features();

inline bool cpu_has(uint32_t wanted)
{
    return (cpu_features() & wanted) == wanted;
}

// What the CPU has, whatever ULVAR_CPU says.
uint32_t cpu_features_probed();

// probed less what the ULVAR_CPU value `text` turns off (null: nothing).
uint32_t cpu_features_masked(uint32_t probed, const char* text);

// Name of the single feature bit `feature` ("sse2", "ssse3", "sse4.1",
// "pclmul", "avx2", "sha", "avx512", "gfni", "vpclmulqdq"), or null.
const char* cpu_feature_name(uint32_t feature);
