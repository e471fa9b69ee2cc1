#pragma once

// Choosing a kernel's instruction set at run time. GCC's and clang's
// target_clones("arch=haswell") pick their clone by CPU model rather than by features: every AMD
// processor and every Intel one but Haswell itself gets the baseline clone. Kernels are instead
// written once as an always-inline body, compiled twice by KORVEL_AVX2_DISPATCHED, and chosen by
// feature bits.

#include <cpuid.h>

namespace korvel::mx::kernels {

// AVX2 and FMA, usable (the operating system saves the 256-bit registers). Checked once.
inline bool hasAVX2AndFMA() {
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return supported;
}

// F16C (float16 conversions), usable: it needs AVX state saved by the operating system (OSXSAVE
// and XCR0 bits 1–2). Read through cpuid, since clang's __builtin_cpu_supports does not know it.
// Checked once.
inline bool hasF16C() {
    static const bool supported = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
        if ((ecx & bit_F16C) == 0 || (ecx & bit_AVX) == 0 || (ecx & bit_OSXSAVE) == 0) return false;
        unsigned low = 0, high = 0;
        __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        return (low & 6u) == 6u;
    }();
    return supported;
}

// What kernels that widen float16 in AVX2 code need: AVX2, FMA and F16C. Every CPU with AVX2 so
// far has F16C, but it is its own feature bit.
inline bool hasAVX2FMAAndF16C() { return hasAVX2AndFMA() && hasF16C(); }

}  // namespace korvel::mx::kernels

// Defines `result name parameters` as `name##Body arguments` compiled for AVX2+FMA and for
// baseline x86-64, the first taken where the CPU has it. `name##Body` must be always-inline (so
// that it is compiled with each caller's instruction set) and call only always-inline helpers or
// compiler builtins in its loops.
#define KORVEL_AVX2_DISPATCHED(result, name, parameters, arguments)                                        \
    __attribute__((target("avx2,fma"))) static result name##AVX2 parameters { return name##Body arguments; } \
    static result name##Baseline parameters { return name##Body arguments; }                               \
    result name parameters { return ::korvel::mx::kernels::hasAVX2AndFMA() ? name##AVX2 arguments : name##Baseline arguments; }
