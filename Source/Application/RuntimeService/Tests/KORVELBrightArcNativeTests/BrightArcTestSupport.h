#pragma once

#include <cmath>
#include <filesystem>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KORVELArray/Ops.h"
#include "KORVELBrightArcNative/Qwen4ExpConfiguration.h"

namespace korvel::brightarc::test {

// A config.json that loads: 8 layers, every fourth full attention, the fixed invariants met.
nlohmann::json validConfigurationJSON();

// `json` written as `folder`/config.json.
void writeConfiguration(const std::filesystem::path& folder, const nlohmann::json& json);

// A small text record for layer tests.
Qwen4ExpTextConfiguration smallTextConfiguration(std::int64_t hiddenSize, std::int64_t streams, std::int64_t lowRank);

// Uniform values in [-scale, scale] as float32 (or converted to `dtype`).
mx::Array randomArray(const mx::Shape& shape, std::mt19937& generator, float scale = 1.0f, mx::Dtype dtype = mx::Dtype::float32);

// Every element of `actual` within `tolerance` × the largest |expected| of `expected`.
void expectCloseRelativeToLargest(const mx::Array& actual, const std::vector<double>& expected, double tolerance);

}  // namespace korvel::brightarc::test
