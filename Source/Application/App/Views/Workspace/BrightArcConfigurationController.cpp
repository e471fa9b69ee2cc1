/*
 * Keeps one JSON text, the draft, as the only record of the options and derives the rest from it:
 * getters read typed values out of a cached parse, while the keyed setters copy that parse, change
 * one member and write the text back. An edit that alters the text ends in setDraft, which stores
 * it, renews the cache if needed, restarts the check and notifies the listener. The check is a
 * detached coroutine whose verdict counts only while checkedDraft_ equals the draft. Edits that
 * leave the text as it was still notify, because a control may be showing input the document did
 * not take.
 */
#include "Views/Workspace/BrightArcConfigurationController.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>

#include "Application/Workspace/BrightArcConfigurationValidation.h"
#include "KORVELCore/Foundation/CanonicalJSON.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELPlatform/Async/Sleep.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Cancellation.h"
#include "Views/Workspace/BrightArcConfigurationDocument.h"

namespace korvel {

namespace {

// The whole text must be consumed, without spaces or a plus sign: "64" gives 64, while "64 ",
// "64.0" and "+64" give nothing. A value outside Number's range is absent too, as is a negative
// one when Number is unsigned.
template <class Number>
std::optional<Number> parseWhole(const std::string& text) {
    Number value{};
    const char* end = text.data() + text.size();
    const auto [stopped, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stopped != end) return std::nullopt;
    return value;
}

// from_chars also reads "inf" and "nan", which JSON cannot hold as numbers, hence the finite test.
// Exponents pass, so "1e3" gives 1000.
std::optional<double> parseFiniteDouble(const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [stopped, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (error != std::errc() || stopped != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

// True for the empty text as well; setNumericText takes a blank as a request to remove the key.
bool isBlank(const std::string& text) { return text.find_first_not_of(" \t") == std::string::npos; }

// Accepts the null that object() returns for an unreadable draft, so the getters need no test of
// their own. The result points into the cached parse and must not be kept across an edit.
const JSON* member(const JSON* object, std::string_view key) {
    if (object == nullptr) return nullptr;
    const auto found = object->find(key);
    return found == object->end() ? nullptr : &*found;
}

}  // namespace

BrightArcConfigurationController::BrightArcConfigurationController(const std::string& configurationJSON, Actions actions,
                                                                   Executor& mainExecutor, Executor& validationExecutor)
    : actions_(std::move(actions)), mainExecutor_(mainExecutor), validationExecutor_(validationExecutor) {
    draftJSON_ = BrightArcConfigurationDocument::pretty(configurationJSON);
    parsedSource_ = draftJSON_;
    parsedObject_ = BrightArcConfigurationDocument::parseObject(draftJSON_);
    // No listener can be set yet, so the first state is not announced; the owner has to read it
    // after construction.
    startCheck();
}

// The detached check holds a bare pointer to this object, and the requested stop is what tells it
// not to use that pointer any more.
BrightArcConfigurationController::~BrightArcConfigurationController() { checkStop_.request_stop(); }

const JSON* BrightArcConfigurationController::object() const {
    if (parsedSource_ != draftJSON_ || !parsedObject_) return nullptr;
    return &*parsedObject_;
}

bool BrightArcConfigurationController::isValid() const {
    // startCheck empties checkedDraft_, and an empty optional equals no string, so this turns
    // false with the first edit and stays false until a check accepts the new text.
    return checkedDraft_ == draftJSON_ && acceptedRequest_.has_value() && !validationFailure_.has_value();
}

BrightArcConfigurationController::Status BrightArcConfigurationController::status() const {
    // Tested before the failure, because validationFailure_ still holds the previous refusal while
    // a new check runs.
    if (checkedDraft_ != draftJSON_) return Status::checking;
    if (validationFailure_) return Status::refused;
    return Status::accepted;
}

std::optional<std::string> BrightArcConfigurationController::currentFailure() const {
    if (status() != Status::refused) return std::nullopt;
    return validationFailure_;
}

void BrightArcConfigurationController::setShowsAdvanced(bool shows) {
    if (showsAdvanced_ == shows) return;
    showsAdvanced_ = shows;
    changed();
}

bool BrightArcConfigurationController::enableThinking() const {
    const JSON* value = member(object(), "enableThinking");
    return value != nullptr && value->is_boolean() ? value->get<bool>() : false;
}

void BrightArcConfigurationController::setEnableThinking(bool enabled) { set("enableThinking", JSON(enabled)); }

bool BrightArcConfigurationController::preserveThinking() const {
    const JSON* value = member(object(), "preserveThinking");
    // An absent or non-boolean value reads as on here, the opposite of enableThinking.
    return value != nullptr && value->is_boolean() ? value->get<bool>() : true;
}

void BrightArcConfigurationController::setPreserveThinking(bool preserved) { set("preserveThinking", JSON(preserved)); }

std::string BrightArcConfigurationController::reasoningEffort() const {
    const JSON* value = member(object(), "reasoningEffort");
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string("xhigh");
}

void BrightArcConfigurationController::setReasoningEffort(const std::string& effort) { set("reasoningEffort", JSON(effort)); }

bool BrightArcConfigurationController::isReasoningEffortEnabled() const {
    const JSON* value = member(object(), "enableThinking");
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::string BrightArcConfigurationController::numericText(const BrightArcNumericField& field) const {
    // The typed text wins so that a field is not rewritten under the user: "0.50" is stored as 0.5
    // but still shows as "0.50", and a cleared field stays empty instead of jumping to its
    // fallback.
    if (const auto typed = numericDrafts_.find(std::string(field.key)); typed != numericDrafts_.end()) return typed->second;
    if (const JSON* value = member(object(), field.key)) {
        if (value->is_number()) return BrightArcConfigurationDocument::decimalText(*value);
        if (value->is_string()) return value->get<std::string>();
    }
    return std::string(field.fallback);
}

void BrightArcConfigurationController::setNumericText(const BrightArcNumericField& field, const std::string& text) {
    numericDrafts_[std::string(field.key)] = text;
    std::optional<JSON> value;
    if (!isBlank(text)) {
        if (field.isInteger) {
            // Seeds are tried as unsigned first, so 18446744073709551615 is kept exactly; a
            // negative one such as -5 fails there and is read as signed below.
            if (field.key == "seed") {
                if (const auto unsignedValue = parseWhole<std::uint64_t>(text)) value = JSON(*unsignedValue);
            }
            if (!value) {
                if (const auto signedValue = parseWhole<std::int64_t>(text)) value = JSON(*signedValue);
            }
        } else if (const auto number = parseFiniteDouble(text)) {
            value = JSON(*number);
        }
        if (!value) value = JSON(text);
    }
    set(field.key, std::move(value));
}

std::string BrightArcConfigurationController::stopText() const {
    if (const JSON* value = member(object(), "stop")) {
        // Text that setStopText could not parse was stored as a string and comes back verbatim, so
        // a half-typed array stays as the user left it.
        if (value->is_string()) return value->get<std::string>();
        if (value->is_structured()) return canonicalJSONText(*value);
    }
    return "[]";
}

void BrightArcConfigurationController::setStopText(const std::string& text) {
    std::optional<JSON> parsed = BrightArcConfigurationDocument::parseContainer(text);
    set("stop", parsed ? std::move(*parsed) : JSON(text));
}

void BrightArcConfigurationController::editRawText(const std::string& text) {
    // Cleared even when the text is unchanged, because the numeric fields must then show the
    // document's own values again; the early exit notifies for the same reason.
    numericDrafts_.clear();
    if (text == draftJSON_) {
        changed();
        return;
    }
    setDraft(text);
}

void BrightArcConfigurationController::formatJSON() {
    numericDrafts_.clear();
    // Unreadable text comes back from pretty as it was and so takes the early exit.
    const std::string formatted = BrightArcConfigurationDocument::pretty(draftJSON_);
    if (formatted == draftJSON_) {
        changed();
        return;
    }
    setDraft(formatted);
}

void BrightArcConfigurationController::useJSONObjectOutput() { set("responseFormat", JSON{{"kind", "json_object"}}); }

void BrightArcConfigurationController::usePlainTextOutput() { set("responseFormat", std::nullopt); }

void BrightArcConfigurationController::restoreDefaultOptions() {
    numericDrafts_.clear();
    if (draftJSON_ == "{}") {
        changed();
        return;
    }
    // An empty object stores no option, so the getters answer with their fallbacks.
    setDraft("{}");
}

void BrightArcConfigurationController::cancel() {
    // A copy: the presenter may destroy the controller while handling it.
    const std::function<void()> onCancel = actions_.onCancel;
    if (onCancel) onCancel();
}

void BrightArcConfigurationController::save() {
    if (!isValid() || !acceptedRequest_) return;
    // Local copies keep the request and the second callback usable even if the first callback
    // edits the draft, which would empty acceptedRequest_, or destroys the controller.
    const RuntimeBrightArcRequest request = *acceptedRequest_;
    const Actions actions = actions_;
    if (actions.setConfigurationJSON) actions.setConfigurationJSON(request.configurationJSON);
    if (actions.onSave) actions.onSave(request);
}

void BrightArcConfigurationController::dismiss() {
    // Keeps startCheck from launching anything more: an edit after this changes the draft without
    // a check.
    isDismissed_ = true;
    checkStop_.request_stop();
}

void BrightArcConfigurationController::set(std::string_view key, std::optional<JSON> value) {
    const JSON* current = object();
    // Nothing changes, but a control that already shows the user's input must show the state again.
    if (current == nullptr) {
        changed();
        return;
    }
    // Works on a copy, so the cached parse still matches the draft if the result cannot be written
    // as text.
    JSON updated = *current;
    if (value) {
        updated[std::string(key)] = std::move(*value);
    } else {
        updated.erase(std::string(key));
    }
    // Turning thinking off also drops the stored effort, so turning it on again shows "xhigh" and
    // not the earlier choice.
    if (key == "enableThinking" && updated["enableThinking"] == false) updated.erase("reasoningEffort");
    std::optional<std::string> text = BrightArcConfigurationDocument::prettyText(updated);
    if (!text) {
        changed();
        return;
    }
    // The cache is filled before setDraft, which then finds parsedSource_ equal to the new text
    // and skips a second parse.
    parsedSource_ = *text;
    parsedObject_ = std::move(updated);
    setDraft(std::move(*text));
}

void BrightArcConfigurationController::setDraft(std::string text) {
    if (text == draftJSON_) {
        changed();
        return;
    }
    draftJSON_ = std::move(text);
    if (draftJSON_ != parsedSource_) {
        parsedObject_ = BrightArcConfigurationDocument::parseObject(draftJSON_);
        parsedSource_ = draftJSON_;
    }
    startCheck();
    changed();
}

void BrightArcConfigurationController::startCheck() {
    // The old check is stopped before anything else, then a fresh source takes over, since a stop
    // once requested cannot be withdrawn. Emptying the request and the checked draft withdraws the
    // old verdict before the new check begins.
    checkStop_.request_stop();
    if (isDismissed_) return;
    checkStop_ = std::stop_source();
    acceptedRequest_.reset();
    checkedDraft_.reset();
    detach(mainExecutor_, check(this, draftJSON_, checkStop_.get_token()), checkStop_.get_token());
}

// Static, with the controller passed in: once `stop` is requested (a newer draft, dismissal or
// the controller's end) the controller may be gone, so nothing after an await touches it unless
// the token is still live.
Task<void> BrightArcConfigurationController::check(BrightArcConfigurationController* controller, std::string draft,
                                                   std::stop_token stop) {
    std::optional<RuntimeBrightArcRequest> request;
    std::exception_ptr failure;
    try {
        // Each edit restarts this wait: with edits at 0, 100 and 200 ms the first two checks are
        // stopped in their sleep and only the third goes on to validate, at about 350 ms.
        co_await sleep(checkDelay);
        request = co_await BrightArcConfigurationValidation::request(draft, controller->validationExecutor_);
    } catch (const CancellationError&) {
        // A cancelled check is not a refusal, so it leaves without writing any state.
        co_return;
    } catch (...) {
        // Kept for later, so that the one test below guards both outcomes before any state is
        // written.
        failure = std::current_exception();
    }
    // The stop is tested first, because the controller may be read only without one. The
    // comparison then drops a verdict on a text that is no longer the draft.
    if (stop.stop_requested() || controller->draftJSON_ != draft) co_return;
    if (request) {
        controller->acceptedRequest_ = std::move(request);
        controller->validationFailure_.reset();
    } else {
        controller->validationFailure_ = validationMessage(failure);
    }
    // Written once the outcome is in place and before the notification, since status and isValid
    // trust the outcome as soon as this equals the draft.
    controller->checkedDraft_ = std::move(draft);
    controller->changed();
}

void BrightArcConfigurationController::changed() {
    if (onChange_) onChange_();
}

std::string BrightArcConfigurationController::validationMessage(std::exception_ptr error) {
    try {
        // Rethrowing recovers the type behind the pointer. A null error, or an exception of
        // another type, ends at the general message.
        if (error) std::rethrow_exception(error);
    } catch (const KORVELFlashError& flash) {
        if (flash.code == "schema_memory_unavailable") return std::string(memoryUnavailableMessage);
        if (flash.code.find("complexity") != std::string::npos || flash.code.find("state_limit") != std::string::npos) {
            return std::string(tooComplexMessage);
        }
        if (flash.code == "json_number_outside_supported_range") return std::string(numberRangeMessage);
        return std::string(unsupportedSchemaMessage);
    } catch (...) {
    }
    return std::string(invalidConfigurationMessage);
}

}  // namespace korvel
