/*
 * Checks how a textual override narrows the set of CPU feature bits, that names and bits map to
 * each other, and that the process-wide set is the probed one narrowed by the ULVAR_CPU variable.
 */
#include "util/cpu_features.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Assumes that the feature bits are contiguous from bit 0; the shift needs a count below 32.
constexpr uint32_t ALL = (1u << CPU_FEATURE_COUNT) - 1;

TEST(CpuFeatures, OverrideTurnsOffWhatItNames)
{
    // Commas and spaces both separate words, and empty words are skipped. Words match whole and in
    // lower case, so "sse" does not stand for "sse4.1", while "portable" clears every bit wherever
    // it is in the list.
    const struct {
        const char* text;
        uint32_t probed;
        uint32_t expected;
    } cases[] = {
        {nullptr, ALL, ALL},
        {"", ALL, ALL},
        {"portable", ALL, 0},
        {"avx2", ALL, ALL & ~CPU_AVX2},
        {"avx512,gfni,vpclmulqdq", ALL, ALL & ~(CPU_AVX512 | CPU_GFNI | CPU_VPCLMUL)},
        {"sse4.1 sha", ALL, ALL & ~(CPU_SSE41 | CPU_SHA)},
        {",,pclmul,", ALL, ALL & ~CPU_PCLMUL},
        {"avx2,portable", ALL, 0},
        // Never adds what the CPU lacks; unknown words change nothing.
        {"avx", CPU_SSE2 | CPU_SSSE3, CPU_SSE2 | CPU_SSSE3},
        {"AVX2,avx2x,sse", ALL, ALL},
        {"gfni", CPU_SSE2, CPU_SSE2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cpu_features_masked(c.probed, c.text), c.expected) << (c.text ? c.text : "(unset)");
}

TEST(CpuFeatures, EveryBitHasTheNameTheOverrideTakes)
{
    for (int i = 0; i < CPU_FEATURE_COUNT; ++i) {
        const char* name = cpu_feature_name(1u << i);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(cpu_features_masked(ALL, name), ALL & ~(1u << i)) << name;
    }
    // Only a single bit has a name; an empty or combined mask gives null.
    EXPECT_EQ(cpu_feature_name(0), nullptr);
    EXPECT_EQ(cpu_feature_name(CPU_SSE2 | CPU_AVX2), nullptr);
}

TEST(CpuFeatures, ProcessUsesTheProbeLessTheEnvironment)
{
    EXPECT_EQ(cpu_features(), cpu_features_masked(cpu_features_probed(), std::getenv("ULVAR_CPU")));
    // An empty requirement is met on any CPU.
    EXPECT_TRUE(cpu_has(0));
#if defined(__x86_64__)
    EXPECT_TRUE(cpu_features_probed() & CPU_SSE2) << "every x86-64 CPU has SSE2";
#endif
}

}  // namespace
