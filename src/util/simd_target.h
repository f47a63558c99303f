// Compiling a stretch of one file for an instruction set beyond the build's
// baseline, so that kernels for SSSE3, AVX2 or PCLMUL sit beside portable
// code and are chosen at run time on a CPU that has them.
//
// Everything between ULVAR_TARGET_PUSH(isa) and ULVAR_TARGET_POP(), headers
// included there too, is compiled for isa, a target string such as "avx2".
// Such code runs only after its caller has checked the CPU. What it defines
// must have internal linkage or names of its own: an inline function compiled
// for isa must never be the one copy the linker keeps for baseline callers.
#pragma once

#define ULVAR_PRAGMA(text) _Pragma(#text)

#if defined(__clang__)
#define ULVAR_TARGET_PUSH(isa) \
    ULVAR_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define ULVAR_TARGET_POP() ULVAR_PRAGMA(clang attribute pop)
#else
#define ULVAR_TARGET_PUSH(isa) ULVAR_PRAGMA(GCC push_options) ULVAR_PRAGMA(GCC target(isa))
#define ULVAR_TARGET_POP() ULVAR_PRAGMA(GCC pop_options)
#endif
