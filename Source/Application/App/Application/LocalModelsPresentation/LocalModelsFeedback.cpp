/*
 * Builds the error alert and the removal confirmation as plain values. The size in the removal
 * texts comes from declaredSize each time, so the sentence, the alert's button and the separate
 * button title show the same figure for the same model and locale.
 */
#include "Application/LocalModelsPresentation/LocalModelsFeedback.h"

#include <algorithm>

#include "Application/LocalModelsPresentation/LocalModelsFormatting.h"
#include "LocalModels/LocalModelLibrary.h"

namespace korvel::LocalModelsFeedback {

namespace {

std::string declaredSize(const CuratedModel& model, std::string_view locale) {
    // A negative total would become a huge number in the unsigned cast below. Held at 0 it reads
    // "Zero KB".
    const std::int64_t bytes = std::max<std::int64_t>(LocalModelLibrary::declaredInstalledBytes(model), 0);
    return LocalModelsFormatting::binaryByteCount(static_cast<std::uint64_t>(bytes), locale);
}

}  // namespace

KORVELAlert errorAlert(const std::string& message) {
    KORVELAlert alert;
    alert.style = KORVELAlert::Style::warning;
    alert.messageText = std::string(errorTitle);
    alert.informativeText = message;
    alert.buttons = {"OK"};
    return alert;
}

std::string removalButtonTitle(const CuratedModel& model, std::string_view locale) { return "Delete " + declaredSize(model, locale); }

KORVELAlert removalConfirmation(const CuratedModel& model, std::string_view locale) {
    const std::string size = declaredSize(model, locale);
    KORVELAlert alert;
    alert.style = KORVELAlert::Style::critical;
    alert.messageText = std::string(removalTitle);
    alert.informativeText = "KORVEL will unload " + model.displayName + " and remove approximately " + size +
                            " of app-managed model files. Sessions and licence acknowledgement history are retained.";
    // The order must match removalCancelButton (0) and removalDeleteButton (1). Swapping the
    // titles alone would make the delete button the default and mark the cancel button as
    // destructive.
    alert.buttons = {"Cancel", "Delete " + size};
    alert.defaultButton = removalCancelButton;
    alert.destructiveButtons = {removalDeleteButton};
    return alert;
}

}  // namespace korvel::LocalModelsFeedback
