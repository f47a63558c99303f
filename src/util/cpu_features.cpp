#include "util/cpu_features.h"

#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace {

#if defined(__x86_64__)
// The SHA extensions (CPUID leaf 7, EBX bit 29), asked of the CPU directly:
// not every compiler's probe knows them, and they use only the SSE
// registers, which every x86-64 system saves.
bool has_sha()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & (1u << 29)) != 0;
}
#endif

constexpr const char* NAMES[CPU_FEATURE_COUNT] = {"sse2", "ssse3",  "sse4.1", "pclmul",    "avx2",
                                                  "sha",  "avx512", "gfni",   "vpclmulqdq"};

uint32_t probe()
{
    uint32_t f = 0;
#if defined(__x86_64__)
    // The compiler's probe also asks the OS whether it saves the AVX and
    // AVX-512 registers, not only the CPU whether it has them.
    __builtin_cpu_init();
    const struct {
        bool present;
        uint32_t bit;
    } found[] = {
        {__builtin_cpu_supports("sse2") != 0, CPU_SSE2},
        {__builtin_cpu_supports("ssse3") != 0, CPU_SSSE3},
        {__builtin_cpu_supports("sse4.1") != 0, CPU_SSE41},
        {__builtin_cpu_supports("pclmul") != 0, CPU_PCLMUL},
        {__builtin_cpu_supports("avx2") != 0, CPU_AVX2},
        {has_sha(), CPU_SHA},
        {__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl"),
         CPU_AVX512},
        {__builtin_cpu_supports("gfni") != 0, CPU_GFNI},
        {__builtin_cpu_supports("vpclmulqdq") != 0, CPU_VPCLMUL},
    };
    for (const auto& item : found)
        if (item.present)
            f |= item.bit;
#endif
    return f;
}

}  // namespace

const char* cpu_feature_name(uint32_t feature)
{
    for (int i = 0; i < CPU_FEATURE_COUNT; ++i)
        if (feature == (1u << i))
            return NAMES[i];
    return nullptr;
}

uint32_t cpu_features_masked(uint32_t probed, const char* text)
{
    if (text == nullptr)
        return probed;
    uint32_t off = 0;
    const char* p = text;
    while (*p != '\0') {
        const std::size_t length = std::strcspn(p, ", ");
        const std::string word(p, length);
        if (word == "portable")
            off = ~0u;
        for (int i = 0; i < CPU_FEATURE_COUNT; ++i)
            if (word == NAMES[i])
                off |= 1u << i;
        p += length;
        if (*p != '\0')
            ++p;
    }
    return probed & ~off;
}

uint32_t cpu_features_probed()
{
    static const uint32_t probed = probe();
    return probed;
}

uint32_t cpu_features()
{
    static const uint32_t features = cpu_features_masked(cpu_features_probed(), std::getenv("ULVAR_CPU"));
    return features;
}
