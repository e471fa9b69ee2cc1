#pragma once

// Choosing a kernel's instruction set at run time. GCC's and clang's
// target_clones("arch=haswell") pick their clone by CPU model rather than by features: every AMD
// processor and every Intel one but Haswell itself gets the baseline clone. Kernels are instead
// written once as an always-inline body, compiled twice by KORVEL_AVX2_DISPATCHED, and chosen by
// feature bits.

#include <cpuid.h>

namespace korvel::mx::kernels {

// The registers feature detection reads: CPUID leaf 1 (ECX), leaf 7 subleaf 0 (EBX, ECX, EDX),
// leaf 7 subleaf 1 (EAX), and XCR0, the register state the operating system saves (read with
// xgetbv when OSXSAVE is set; 0 otherwise). Leaves the CPU does not have read as zero.
struct CpuidRegisters {
    unsigned leaf1Ecx = 0;
    unsigned leaf7Ebx = 0;
    unsigned leaf7Ecx = 0;
    unsigned leaf7Edx = 0;
    unsigned leaf7Sub1Eax = 0;
    unsigned long long xcr0 = 0;
};

// What the CPU has and the operating system lets programs use: an instruction set counts only
// when its register state is saved (XCR0: bits 1–2 for the 256-bit registers, 5–7 for the
// mask and 512-bit registers, 17–18 for AMX tiles). AMX on Linux also needs the process to ask
// for the tile state (arch_prctl) before its first use; `amxInt8` says only that the CPU and the
// saved state allow it.
struct CpuFeatures {
    bool avx2 = false;
    bool fma = false;
    bool f16c = false;
    bool avxVnni = false;  // vpdpbusd on 256-bit registers, VEX-encoded
    bool avx512f = false;
    bool avx512bw = false;
    bool avx512vl = false;
    bool avx512Vnni = false;
    bool amxTile = false;
    bool amxInt8 = false;
};

inline constexpr CpuFeatures decodeCpuFeatures(const CpuidRegisters& r) {
    constexpr unsigned long long avxState = (1ull << 1) | (1ull << 2);
    constexpr unsigned long long avx512State = avxState | (1ull << 5) | (1ull << 6) | (1ull << 7);
    constexpr unsigned long long tileState = (1ull << 17) | (1ull << 18);
    const bool osxsave = (r.leaf1Ecx & (1u << 27)) != 0;
    const bool avxSaved = osxsave && (r.xcr0 & avxState) == avxState && (r.leaf1Ecx & (1u << 28)) != 0;
    const bool avx512Saved = avxSaved && (r.xcr0 & avx512State) == avx512State;
    const bool tilesSaved = osxsave && (r.xcr0 & tileState) == tileState;
    CpuFeatures f;
    f.avx2 = avxSaved && (r.leaf7Ebx & (1u << 5)) != 0;
    f.fma = avxSaved && (r.leaf1Ecx & (1u << 12)) != 0;
    f.f16c = avxSaved && (r.leaf1Ecx & (1u << 29)) != 0;
    f.avxVnni = f.avx2 && (r.leaf7Sub1Eax & (1u << 4)) != 0;
    f.avx512f = avx512Saved && (r.leaf7Ebx & (1u << 16)) != 0;
    f.avx512bw = f.avx512f && (r.leaf7Ebx & (1u << 30)) != 0;
    f.avx512vl = f.avx512f && (r.leaf7Ebx & (1u << 31)) != 0;
    f.avx512Vnni = f.avx512f && (r.leaf7Ecx & (1u << 11)) != 0;
    f.amxTile = tilesSaved && (r.leaf7Edx & (1u << 24)) != 0;
    f.amxInt8 = f.amxTile && (r.leaf7Edx & (1u << 25)) != 0;
    return f;
}

// This CPU's registers, read once.
inline CpuidRegisters readCpuidRegisters() {
    CpuidRegisters r;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const unsigned maximum = __get_cpuid_max(0, nullptr);
    if (maximum >= 1 && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) r.leaf1Ecx = ecx;
    if (maximum >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        const unsigned subleaves = eax;
        r.leaf7Ebx = ebx;
        r.leaf7Ecx = ecx;
        r.leaf7Edx = edx;
        if (subleaves >= 1) {
            __cpuid_count(7, 1, eax, ebx, ecx, edx);
            r.leaf7Sub1Eax = eax;
        }
    }
    if ((r.leaf1Ecx & (1u << 27)) != 0) {
        unsigned low = 0, high = 0;
        __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        r.xcr0 = (static_cast<unsigned long long>(high) << 32) | low;
    }
    return r;
}

// This CPU's usable features, decoded once.
inline const CpuFeatures& cpuFeatures() {
    static const CpuFeatures features = decodeCpuFeatures(readCpuidRegisters());
    return features;
}

// AVX2 and FMA, usable (the operating system saves the 256-bit registers).
inline bool hasAVX2AndFMA() { return cpuFeatures().avx2 && cpuFeatures().fma; }

// F16C (float16 conversions), usable.
inline bool hasF16C() { return cpuFeatures().f16c; }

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
