/*
 * Keeps a typed token limit in step with the one stored in the user defaults, where 0 means
 * automatic. The text lives in the view state as a draft: synchronize() overwrites it from the
 * store, and submit() validates it and writes it back. Submitting happens when focus is lost or
 * the page disappears, so typing through setDraft() alone never changes the stored value.
 */
#include "Application/Settings/ManualOutputBudgetModel.h"

#include "Application/Settings/SettingsViewState.h"
#include "KORVELCore/Context/KORVELOutputBudgetPolicy.h"
#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

const std::string& ManualOutputBudgetModel::rejection() {
    static const std::string text = "Enter a whole number from 1 to " + std::to_string(maximumTokens) + " tokens.";
    return text;
}

ManualOutputBudgetModel::Validation ManualOutputBudgetModel::validate(std::string_view draft) {
    const std::string_view digits = unicode::trimmingWhitespace(draft);
    Validation rejected{std::nullopt, rejection()};
    if (digits.empty()) return rejected;
    std::int64_t value = 0;
    for (const char c : digits) {
        // Accepts ASCII digits only, so signs, separators and decimal points are rejected,
        // including "+5" and "1,000".
        if (c < '0' || c > '9') return rejected;
        const std::int64_t digit = c - '0';
        // Checks before multiplying, so that the next step cannot overflow. At 922337203685477580
        // a further 7 still fits, but for an 8 the limit is 922337203685477579 and the draft is
        // rejected.
        if (value > (INT64_MAX - digit) / 10) return rejected;
        value = value * 10 + digit;
    }
    if (value < minimumTokens || value > maximumTokens) return rejected;
    return {value, std::nullopt};
}

ManualOutputBudgetModel::ManualOutputBudgetModel(std::shared_ptr<UserDefaults> defaults, SettingsViewState& state)
    : defaults_(std::move(defaults)), state_(state) {}

ManualOutputBudgetModel::~ManualOutputBudgetModel() = default;

std::int64_t ManualOutputBudgetModel::storedTokens() const {
    return defaults_->integer(KORVELOutputBudgetPreferenceKeys::manualMaximumTokens).value_or(0);
}

std::optional<std::string> ManualOutputBudgetModel::warning() const {
    if (isAutomatic()) return std::nullopt;
    return validate(state_.manualMaximumOutputTokensDraft()).warning;
}

void ManualOutputBudgetModel::tell() const {
    if (changed) changed();
}

void ManualOutputBudgetModel::synchronize() {
    const std::int64_t stored = storedTokens();
    // Automatic shows as an empty field rather than "0".
    state_.manualMaximumOutputTokensDraft.set(stored == 0 ? std::string() : std::to_string(stored));
    tell();
}

void ManualOutputBudgetModel::submit() {
    const std::int64_t stored = storedTokens();
    // In automatic mode a leftover draft must not be stored, as that would switch back to a manual
    // limit.
    if (stored == 0) return;
    const Validation result = validate(state_.manualMaximumOutputTokensDraft());
    // An invalid draft stays in the field, where warning() can report it, and the stored limit is
    // kept.
    if (!result.value) return;
    if (*result.value != stored) defaults_->setInteger(KORVELOutputBudgetPreferenceKeys::manualMaximumTokens, *result.value);
    // Rewrites the draft in plain form, so leading zeros and surrounding spaces disappear: " 007 "
    // becomes "7".
    state_.manualMaximumOutputTokensDraft.set(std::to_string(*result.value));
    tell();
}

void ManualOutputBudgetModel::setAutomatic(bool automatic) {
    defaults_->setInteger(KORVELOutputBudgetPreferenceKeys::manualMaximumTokens, automatic ? 0 : seedTokens);
    synchronize();
    // Must follow the write of 0: losing focus calls submit(), which then returns early instead of
    // storing the draft.
    if (automatic) focusChanged(false);
}

void ManualOutputBudgetModel::setDraft(std::string draft) {
    state_.manualMaximumOutputTokensDraft.set(std::move(draft));
    tell();
}

void ManualOutputBudgetModel::pageAppeared() {
    synchronize();
    storedChanges_ = defaults_->observe(KORVELOutputBudgetPreferenceKeys::manualMaximumTokens, [this] { synchronize(); });
}

void ManualOutputBudgetModel::pageDisappeared() {
    // Commits a valid draft that was still being edited when the page closed.
    submit();
    storedChanges_.reset();
}

void ManualOutputBudgetModel::focusChanged(bool focused) {
    const bool was = state_.manualMaximumOutputTokensFocused();
    state_.manualMaximumOutputTokensFocused.set(focused);
    // Submits only on the change from focused to unfocused; repeated calls with false do nothing
    // more.
    if (was && !focused) submit();
}

}  // namespace korvel
