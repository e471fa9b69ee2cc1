#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "KORVELPlatform/UserDefaults.h"

namespace korvel {

class SettingsViewState;

// The Advanced page's manual output-token limit, without a window. The stored preference
// (KORVELOutputBudgetPreferenceKeys::manualMaximumTokens; absent or not an integer reads 0) is
// automatic at 0 and a manual maximum otherwise. The field's text is the view state's draft; it
// is validated while typed and stored only when accepted, so a rejected draft is never written.
//
// The page tells it its events: shown (the draft is read again and outside writes are heard until
// it goes), the field's focus lost, Return, and the page gone (each submits). Main thread only;
// the defaults and the view state must outlive it.
class ManualOutputBudgetModel final {
public:
    static constexpr std::int64_t minimumTokens = 1;
    static constexpr std::int64_t maximumTokens = 262144;
    static constexpr std::int64_t seedTokens = 4096;
    static const std::string& rejection();

    struct Validation {
        std::optional<std::int64_t> value;
        std::optional<std::string> warning;
    };
    // Trims white space and line ends; accepts ASCII digits only, parsed without overflow, from 1
    // to 262144 (leading zeros allowed); anything else gets the warning.
    static Validation validate(std::string_view draft);

    ManualOutputBudgetModel(std::shared_ptr<UserDefaults> defaults, SettingsViewState& state);
    ~ManualOutputBudgetModel();
    ManualOutputBudgetModel(const ManualOutputBudgetModel&) = delete;
    ManualOutputBudgetModel& operator=(const ManualOutputBudgetModel&) = delete;

    std::int64_t storedTokens() const;
    bool isAutomatic() const { return storedTokens() == 0; }
    // The warning under the field: only in the manual state, for a rejected draft.
    std::optional<std::string> warning() const;

    // The draft from the stored value: empty at 0, else plain decimal.
    void synchronize();
    // In the manual state an accepted draft is stored when it differs and shown canonically; a
    // rejected one changes nothing.
    void submit();
    // On: stores 0, empties the draft and clears the focus flag. Off: stores 4096 and shows it.
    void setAutomatic(bool automatic);
    void setDraft(std::string draft);

    void pageAppeared();
    void pageDisappeared();
    void focusChanged(bool focused);
    void returnPressed() { submit(); }

    // Called after the stored value or the draft changed, for the page to redraw.
    std::function<void()> changed;

private:
    void tell() const;

    std::shared_ptr<UserDefaults> defaults_;
    SettingsViewState& state_;
    UserDefaults::Observation storedChanges_;
};

}  // namespace korvel
