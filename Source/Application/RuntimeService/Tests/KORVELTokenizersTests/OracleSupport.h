#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KORVELTokenizers/KORVELTokenizer.h"

// Access to the real tokenizer fixtures and the reference implementations the tests compare
// against (installed by scripts/install-fixtures; the build passes their folder in).
namespace korvel::test {

// False only for a developer build configured without KORVEL_FIXTURES_DIR.
bool fixturesConfigured();
std::filesystem::path fixturesFolder();
std::filesystem::path qwenFolder();
std::filesystem::path gemmaFolder();
std::filesystem::path oracleScript(const std::string& name);

// Each process loads a real tokenizer once.
const KORVELTokenizer& qwenTokenizer();
const KORVELTokenizer& gemmaTokenizer();

// Runs `command` with `request` as JSON on standard input and returns its standard output as
// JSON. The request's objects keep their key order. Throws std::runtime_error when the process
// fails.
nlohmann::json runOracle(const std::string& command, const nlohmann::ordered_json& request);

// Runs the reference encoder on `texts` with the tokenizer in `folder`.
nlohmann::json runTokenizerOracle(const std::filesystem::path& folder, const nlohmann::json& texts,
                                  const nlohmann::json& decode = nlohmann::json::array());

}  // namespace korvel::test

// Skips when the build has no fixtures folder at all; fails when it has one but the fixtures
// are missing, so CI never passes without running the comparisons.
#define KORVEL_REQUIRE_FIXTURES()                                                                          \
    do {                                                                                                   \
        if (!::korvel::test::fixturesConfigured()) GTEST_SKIP() << "KORVEL_FIXTURES_DIR is not configured"; \
        ASSERT_TRUE(std::filesystem::exists(::korvel::test::qwenFolder() / "tokenizer.json") &&            \
                    std::filesystem::exists(::korvel::test::gemmaFolder() / "tokenizer.json"))             \
            << "fixtures are missing in " << ::korvel::test::fixturesFolder() << "; run scripts/install-fixtures"; \
    } while (false)

namespace korvel::test {
// Renders each case with the reference renderer: [{"text": …} | {"error": …}, …]. Dicts reach
// the templates in the request's key order.
nlohmann::json runTemplateOracle(const nlohmann::ordered_json& request);
}  // namespace korvel::test
