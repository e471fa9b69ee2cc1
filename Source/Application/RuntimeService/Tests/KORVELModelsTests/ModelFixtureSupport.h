/*
 * Shared helpers for the model tests: a guard that skips a test when the fixtures are not
 * configured, and reading and writing of JSON files.
 */
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KORVELModelFixtures/ModelFixtures.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel::models::test {

// Skips the calling test in a developer build without the tokenizer fixtures.
#define KORVEL_REQUIRE_MODEL_FIXTURES()                                                            \
    do {                                                                                          \
        if (!::korvel::models::fixtures::fixturesConfigured()) GTEST_SKIP() << "no fixtures folder"; \
    } while (false)

// Text that is not valid JSON makes parse throw, so a broken file fails the test at this point.
inline nlohmann::json readJSON(const std::filesystem::path& path) {
    return nlohmann::json::parse(korvel::test::readFile(path));
}

inline void writeJSON(const std::filesystem::path& path, const nlohmann::json& value) {
    korvel::test::writeFile(path, value.dump(2));
}

}  // namespace korvel::models::test
