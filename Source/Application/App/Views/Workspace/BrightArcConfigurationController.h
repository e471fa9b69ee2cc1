#pragma once

#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/Runtime/RuntimeBrightArcRequest.h"
#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// One numeric option of the BrightArc options sheet.
struct BrightArcNumericField {
    std::string_view key;
    std::string_view label;
    // Shown while the document does not hold the key.
    std::string_view fallback;
    bool isInteger = false;
};

// In the sheet's order: three rows of temperature, top-p, top-k; min-p, seed; the penalties.
inline constexpr std::array<BrightArcNumericField, 8> brightArcNumericFields{{
    {"temperature", "Temperature", "1", false},
    {"topP", "Top-p", "0.95", false},
    {"topK", "Top-k", "64", true},
    {"minP", "Min-p", "0", false},
    {"seed", "Seed (optional)", "", true},
    {"repetitionPenalty", "Repetition penalty", "1", false},
    {"frequencyPenalty", "Frequency penalty", "0", false},
    {"presencePenalty", "Presence penalty", "0", false},
}};

// The reasoning-effort choices: stored text and title.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> brightArcReasoningEfforts{{
    {"low", "Low"},
    {"medium", "Medium"},
    {"xhigh", "Extra high"},
}};

// The state and decisions of the BrightArc options sheet: one JSON object text (the draft) that
// basic controls, buttons and the raw editor all write, and a background check of every draft.
// A check waits 150 ms of quiet on the main executor's clock, then canonicalises the draft on the
// validation executor; a newer draft or `dismiss` cancels it, and its result is applied only to
// the draft it checked. Save is possible only for a checked and accepted draft; it writes the
// canonical text through `setConfigurationJSON` and hands the request to `onSave`. The
// controller stores nothing else and never closes anything itself.
//
// Main thread (the main executor) only. Both executors must outlive the controller's checks.
class BrightArcConfigurationController final {
public:
    struct Actions {
        // The presenter's text: written once, on Save, with the canonical text.
        std::function<void(const std::string&)> setConfigurationJSON;
        std::function<void(const RuntimeBrightArcRequest&)> onSave;
        std::function<void()> onCancel;
    };

    enum class Status { checking, refused, accepted };

    static constexpr std::chrono::milliseconds checkDelay{150};

    static constexpr std::string_view memoryUnavailableMessage =
        "There is not enough available memory to validate this schema. Free memory and try again.";
    static constexpr std::string_view tooComplexMessage =
        "This schema is too complex to process safely. Simplify its bounds, alternatives or references before saving.";
    static constexpr std::string_view numberRangeMessage =
        "JSON numbers must be within ±9,007,199,254,740,991. Use a string for larger identifiers.";
    static constexpr std::string_view unsupportedSchemaMessage =
        "The schema uses an unsupported or invalid feature. Check its types, required properties and local "
        "references before saving.";
    static constexpr std::string_view invalidConfigurationMessage =
        "Check the configuration before saving. Values must have the expected types and ranges; tools, schemas and "
        "history must be valid JSON.";

    // Starts from the presenter's text, pretty-printed when it reads as JSON, and starts its check.
    BrightArcConfigurationController(const std::string& configurationJSON, Actions actions, Executor& mainExecutor,
                                     Executor& validationExecutor);
    // Cancels the running check.
    ~BrightArcConfigurationController();
    BrightArcConfigurationController(const BrightArcConfigurationController&) = delete;
    BrightArcConfigurationController& operator=(const BrightArcConfigurationController&) = delete;

    // Called after every change of the state below.
    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

    const std::string& draftJSON() const { return draftJSON_; }
    // The draft as a JSON object, or null while it is not one.
    const JSON* object() const;
    bool isValid() const;
    Status status() const;
    // The refusal of the current draft; absent unless `status()` is `refused`.
    std::optional<std::string> currentFailure() const;
    const std::optional<std::string>& checkedDraft() const { return checkedDraft_; }
    const std::optional<RuntimeBrightArcRequest>& acceptedRequest() const { return acceptedRequest_; }
    const std::map<std::string, std::string>& numericDrafts() const { return numericDrafts_; }
    bool showsAdvanced() const { return showsAdvanced_; }
    void setShowsAdvanced(bool shows);

    bool enableThinking() const;
    void setEnableThinking(bool enabled);
    bool preserveThinking() const;
    void setPreserveThinking(bool preserved);
    // The stored effort text ("xhigh" when absent); the picker is usable only while thinking is on.
    std::string reasoningEffort() const;
    void setReasoningEffort(const std::string& effort);
    bool isReasoningEffortEnabled() const;

    // What a numeric field shows: the text last typed into it, else the document's number, else
    // a text held under its key, else its fallback.
    std::string numericText(const BrightArcNumericField& field) const;
    // Remembers the typed text and stores it as a number when it reads as one without trimming,
    // removes the key when the text is blank, and stores it as text otherwise (which the check
    // then refuses).
    void setNumericText(const BrightArcNumericField& field, const std::string& text);
    std::string stopText() const;
    // Stores the parsed JSON when the text reads as an array or object, else the text itself.
    void setStopText(const std::string& text);

    // The raw editor: replaces the draft and forgets the typed numeric texts.
    void editRawText(const std::string& text);
    void formatJSON();
    void useJSONObjectOutput();
    void usePlainTextOutput();
    void restoreDefaultOptions();
    void cancel();
    // Writes and hands on the accepted request; does nothing unless `isValid()`.
    void save();
    // The sheet goes: the running check ends without effect.
    void dismiss();

    // The user's text for a refused check.
    static std::string validationMessage(std::exception_ptr error);

private:
    void setDraft(std::string text);
    void set(std::string_view key, std::optional<JSON> value);
    void startCheck();
    static Task<void> check(BrightArcConfigurationController* controller, std::string draft, std::stop_token stop);
    void changed();

    Actions actions_;
    Executor& mainExecutor_;
    Executor& validationExecutor_;
    std::function<void()> onChange_;
    std::string draftJSON_;
    std::string parsedSource_;
    std::optional<JSON> parsedObject_;
    bool showsAdvanced_ = false;
    std::map<std::string, std::string> numericDrafts_;
    std::optional<std::string> checkedDraft_;
    std::optional<RuntimeBrightArcRequest> acceptedRequest_;
    std::optional<std::string> validationFailure_;
    std::stop_source checkStop_;
    bool isDismissed_ = false;
};

}  // namespace korvel
