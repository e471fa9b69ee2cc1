#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

class SetupAssistantModel;

// One line of the readiness summary: what it is, what is configured, and whether that part is
// ready (a green check) or still open.
struct SetupReadinessRow {
    std::string title;
    std::string value;
    bool complete = false;
    friend bool operator==(const SetupReadinessRow&, const SetupReadinessRow&) = default;
};

// What the readiness summary is made from; each field is read from its owner when the page
// redraws.
struct SetupReadinessFacts {
    // The stored "maxMemoryLocalGB", even when it is no valid budget.
    std::int64_t localMemoryBudgetGiB = 4;
    bool committedMemoryIsValid = false;
    std::size_t installedModelCount = 0;
    // Display names; none when there is no such model.
    std::optional<std::string> defaultModelName;
    std::optional<std::string> fallbackModelName;
    std::optional<std::string> setupModelName;
    bool setupModelQuickTestPassed = false;
    // The titles of the current skin and font size ("Tech-Dark", "Large").
    std::string skinTitle;
    std::string sizeTitle;
};

struct SetupReadinessSummary {
    // "Local memory", "Installed models", "Default model", "Fallback", "Local Quick Test".
    std::vector<SetupReadinessRow> rows;
    // "Verify a Local Model" is offered: the setup model has not passed its Quick Test.
    bool offersVerification = false;
    // "Appearance": the skin and size titles, always complete.
    SetupReadinessRow appearance;
    friend bool operator==(const SetupReadinessSummary&, const SetupReadinessSummary&) = default;
};

SetupReadinessSummary setupReadiness(const SetupReadinessFacts& facts);

// The facts as the assistant's model knows them now, with the appearance titles given.
SetupReadinessFacts setupReadinessFacts(const SetupAssistantModel& model, std::string skinTitle, std::string sizeTitle);

}  // namespace korvel
