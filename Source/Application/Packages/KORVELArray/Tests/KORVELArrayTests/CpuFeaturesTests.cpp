/*
 * Feeds hand-built register values to decodeCpuFeatures and compares each resulting flag, then
 * holds what cpuFeatures() reports for the running machine against the compiler's builtin. The
 * first test does not depend on the CPU it runs on; the second does.
 */
#include <gtest/gtest.h>

#include "KORVELArray/Kernels/CpuDispatch.h"

namespace korvel::mx::kernels {
namespace {

// Register values of CPUs this library meets, decoded without the hardware: an instruction set
// counts only when the operating system saves its registers.
TEST(CpuFeaturesTest, FeatureBitsCountOnlyWithTheirSavedRegisterState) {
    constexpr unsigned fma = 1u << 12, osxsave = 1u << 27, avx = 1u << 28, f16c = 1u << 29;
    constexpr unsigned avx2 = 1u << 5, avx512f = 1u << 16, avx512bw = 1u << 30, avx512vl = 1u << 31;
    constexpr unsigned avx512Vnni = 1u << 11, amxTile = 1u << 24, amxInt8 = 1u << 25, avxVnni = 1u << 4;
    // Masks of the register state the system saves: 0x7 has bits 0 to 2, where bit 2 is the upper
    // half of the 256-bit registers; 0xE7 adds bits 5 to 7 for AVX-512; bits 17 and 18 are the AMX
    // tile configuration and data.
    constexpr unsigned long long ymm = 0x7, zmm = 0xE7, tiles = (1ull << 17) | (1ull << 18);
    constexpr unsigned leaf1 = fma | osxsave | avx | f16c;
    constexpr unsigned avx512Ebx = avx2 | avx512f | avx512bw | avx512vl;
    struct Case {
        const char* name;
        CpuidRegisters registers;
        CpuFeatures expected;
    };
    // Each group of flags needs its own saved state. With 0x3, bit 2 is missing and even AVX2
    // goes; with ymm the AVX2 flags stay and the AVX-512 ones go; with zmm but no tile bits only
    // the two AMX flags go.
    const Case cases[] = {
        {"AVX2 only", {leaf1, avx2, 0, 0, 0, ymm}, {true, true, true}},
        {"AVX2 bits without OSXSAVE", {fma | avx | f16c, avx2, 0, 0, 0, ymm}, {}},
        {"AVX2 bits, 256-bit state not saved", {leaf1, avx2, 0, 0, 0, 0x3}, {}},
        {"AVX-VNNI", {leaf1, avx2, 0, 0, avxVnni, ymm}, {true, true, true, true}},
        {"AVX-512 BW without VNNI", {leaf1, avx512Ebx, 0, 0, 0, zmm}, {true, true, true, false, true, true, true, false}},
        {"AVX-512 VNNI with AMX", {leaf1, avx512Ebx, avx512Vnni, amxTile | amxInt8, avxVnni, zmm | tiles},
         {true, true, true, true, true, true, true, true, true, true}},
        {"AVX-512 bits, 512-bit state not saved", {leaf1, avx512Ebx, avx512Vnni, 0, 0, ymm}, {true, true, true}},
        {"AMX bits, tile state not saved", {leaf1, avx512Ebx, avx512Vnni, amxTile | amxInt8, 0, zmm},
         {true, true, true, false, true, true, true, true}},
        {"AMX tiles without the int8 unit", {leaf1, avx512Ebx, 0, amxTile, 0, zmm | tiles},
         {true, true, true, false, true, true, true, false, true, false}},
    };
    for (const Case& c : cases) {
        // The checks below are shared by every case, so the trace is what tells which one failed.
        SCOPED_TRACE(c.name);
        const CpuFeatures f = decodeCpuFeatures(c.registers);
        EXPECT_EQ(f.avx2, c.expected.avx2);
        EXPECT_EQ(f.fma, c.expected.fma);
        EXPECT_EQ(f.f16c, c.expected.f16c);
        EXPECT_EQ(f.avxVnni, c.expected.avxVnni);
        EXPECT_EQ(f.avx512f, c.expected.avx512f);
        EXPECT_EQ(f.avx512bw, c.expected.avx512bw);
        EXPECT_EQ(f.avx512vl, c.expected.avx512vl);
        EXPECT_EQ(f.avx512Vnni, c.expected.avx512Vnni);
        EXPECT_EQ(f.amxTile, c.expected.amxTile);
        EXPECT_EQ(f.amxInt8, c.expected.amxInt8);
    }
}

// This CPU read through cpuid and xgetbv agrees with the compiler's own run-time check.
TEST(CpuFeaturesTest, ThisCpuAgreesWithTheCompilersCheck) {
    // The builtin returns an int that is merely non-zero when the feature is there, so it is cast
    // to bool before being compared with a flag.
    EXPECT_EQ(cpuFeatures().avx2, static_cast<bool>(__builtin_cpu_supports("avx2")));
    EXPECT_EQ(cpuFeatures().fma, static_cast<bool>(__builtin_cpu_supports("fma")));
    EXPECT_EQ(cpuFeatures().avx512f, static_cast<bool>(__builtin_cpu_supports("avx512f")));
}

}  // namespace
}  // namespace korvel::mx::kernels
