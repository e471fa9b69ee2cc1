#pragma once

#include <cmath>
#include <filesystem>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KORVELArray/Kernels/TilePath.h"
#include "KORVELArray/Module.h"
#include "KORVELArray/Ops.h"
#include "KORVELArray/Quantized.h"
#include "KORVELBrightArcFixtures/BrightArcWeights.h"
#include "KORVELBrightArcNative/Qwen4ExpConfiguration.h"
#include "KORVELBrightArcNative/Qwen4ExpQuantizationSpec.h"
#include "KORVELCore/Catalogue/BrightArcPinnedModel.h"

namespace korvel::brightarc::test {

// While alive, the packed prefill products take the int16 path: tests that compare a prefill
// with decode steps or a double reference at tolerances set by float rounding hold them there,
// since the int8 path rounds x 128 times more coarsely (1/254 of a block's largest |x|).
struct Int16PathOnly {
    Int16PathOnly() { mx::kernels::quantized::forceTilePath(mx::kernels::quantized::TilePath::int16); }
    ~Int16PathOnly() { mx::kernels::quantized::forceTilePath(std::nullopt); }
    Int16PathOnly(const Int16PathOnly&) = delete;
    Int16PathOnly& operator=(const Int16PathOnly&) = delete;
};

// Products take the fastest path this CPU has, whatever KORVEL_ARRAY_INT16_ONLY says.
struct FastestPathOnly {
    FastestPathOnly() { mx::kernels::quantized::forceTilePath(mx::kernels::quantized::fastestTilePath()); }
    ~FastestPathOnly() { mx::kernels::quantized::forceTilePath(std::nullopt); }
    FastestPathOnly(const FastestPathOnly&) = delete;
    FastestPathOnly& operator=(const FastestPathOnly&) = delete;
};

// `json` written as `folder`/config.json.
void writeConfiguration(const std::filesystem::path& folder, const nlohmann::json& json);

// A small text record for layer tests.
Qwen4ExpTextConfiguration smallTextConfiguration(std::int64_t hiddenSize, std::int64_t streams, std::int64_t lowRank);

// Every element of `actual` within `tolerance` × the largest |expected| of `expected`.
void expectCloseRelativeToLargest(const mx::Array& actual, const std::vector<double>& expected, double tolerance);

// The float values a packed affine matrix stands for, unpacked by hand (little-endian bit stream
// of `bits`-bit codes per row; value = scale · code + bias per group), row-major.
std::vector<double> unpackAffine(const mx::Array& packed, const mx::Array& scales, const mx::Array& biases, int groupSize, int bits);

// The fixtures' helpers, under the names the tests use.
using fixtures::addQuantized;
using fixtures::isEightBitPath;
using fixtures::pinFor;
using fixtures::randomArray;
using fixtures::randomModuleWeights;
using fixtures::randomVisionWeights;
using fixtures::tinyVision;
using fixtures::validConfigurationJSON;
using fixtures::visionCheckpoint;
using fixtures::VisionCheckpoint;
using fixtures::visionConfigurationJSON;
using fixtures::writeVisionCheckpoint;

}  // namespace korvel::brightarc::test
