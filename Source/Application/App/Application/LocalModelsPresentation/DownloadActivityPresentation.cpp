/*
 * Turns the library's current state into panel texts and keeps nothing between calls. `activity`
 * picks a progress bar or a line by the blocking model's state, then numbers the queue. Stage and
 * transfer figures come from maps keyed by model ID, and a missing entry has a fallback. The
 * visible and the spoken progress share the transfer text but word the stage differently.
 */
#include "Application/LocalModelsPresentation/DownloadActivityPresentation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "Application/LocalModelsPresentation/LocalModelsFormatting.h"

namespace korvel::DownloadActivityPresentation {

namespace {

using Tone = ModelCatalogueStatusTone;
constexpr std::string_view separator = " \u00b7 ";

std::string byteText(std::int64_t bytes, std::string_view locale) {
    // Negative counts are held at 0 before the cast; -1 would otherwise wrap to
    // 18446744073709551615.
    return LocalModelsFormatting::binaryByteCount(static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 0)), locale);
}

LocalModelInstallStage stageOf(const LocalModelLibrary& library, const std::string& modelID) {
    const auto& stages = library.installStageByModelID();
    const auto found = stages.find(modelID);
    // A model without a recorded stage reads as preparing, so its progress bar still has a label.
    return found == stages.end() ? LocalModelInstallStage::preparing() : found->second;
}

std::optional<LocalModelTransferProgress> transferOf(const LocalModelLibrary& library, const std::string& modelID) {
    const auto& transfers = library.transferProgressByModelID();
    const auto found = transfers.find(modelID);
    // An empty result tells the callers to show the percentage instead of byte figures.
    if (found == transfers.end()) return std::nullopt;
    return found->second;
}

std::string lowered(std::string text) {
    // The parameter is `unsigned char` because `std::tolower` is undefined for negative values
    // other than EOF, which bytes above 127 would be where `char` is signed.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::string installStageLabel(const LocalModelInstallStage& stage) {
    switch (stage.kind()) {
        case LocalModelInstallStage::Case::downloading: return "Downloading " + stage.path();
        case LocalModelInstallStage::Case::verifying: return "Verifying " + stage.path();
        case LocalModelInstallStage::Case::preparing: return "Preparing download\u2026";
        case LocalModelInstallStage::Case::registering: return "Registering verified revision\u2026";
    }
    return {};
}

// The spoken form says "current file" before the path and leaves out the ellipsis of the visible
// label.
std::string installStageAccessibilityValue(const LocalModelInstallStage& stage) {
    switch (stage.kind()) {
        case LocalModelInstallStage::Case::downloading: return "Downloading current file " + stage.path();
        case LocalModelInstallStage::Case::verifying: return "Verifying current file " + stage.path();
        case LocalModelInstallStage::Case::preparing: return "Preparing download";
        case LocalModelInstallStage::Case::registering: return "Registering verified revision";
    }
    return {};
}

std::string remainingTimeLabel(double seconds) {
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    std::int64_t whole = 0;
    if (std::isfinite(seconds) && seconds > 0) {
        const double rounded = std::round(seconds);
        // As a double this literal is 2^63, one above the largest 64-bit value. Converting a
        // double that large would be undefined, so it is caught before the cast.
        whole = rounded >= 9223372036854775807.0 ? largest : static_cast<std::int64_t>(rounded);
    }
    // The unit is chosen after rounding, so 59.6 becomes 60 and reads "1m 0s", not "60s". From an
    // hour up the seconds are dropped: 3725 reads "1h 2m".
    if (whole < 60) return std::to_string(whole) + "s";
    if (whole < 3600) return std::to_string(whole / 60) + "m " + std::to_string(whole % 60) + "s";
    return std::to_string(whole / 3600) + "h " + std::to_string((whole % 3600) / 60) + "m";
}

std::string transferProgressLabel(const LocalModelTransferProgress& progress, std::string_view locale) {
    std::string text = byteText(progress.completedBytes, locale) + " of " + byteText(progress.totalBytes, locale);
    if (progress.bytesPerSecond && std::isfinite(*progress.bytesPerSecond) && *progress.bytesPerSecond > 0) {
        // The fraction of a byte is cut off, not rounded. The cap and the test on the next line
        // keep a huge rate from reaching the cast, as in `remainingTimeLabel`.
        const double rate = std::min(std::trunc(*progress.bytesPerSecond), 9223372036854775807.0);
        const auto bytes = rate >= 9223372036854775807.0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(rate);
        text += std::string(separator) + byteText(bytes, locale) + "/s";
    }
    // A given estimate is shown whatever the byte counts say. Without one, the placeholder appears
    // while bytes are missing; once the completed count reaches the total, the text ends without a
    // time part.
    if (progress.estimatedRemainingSeconds) {
        text += std::string(separator) + "about " + remainingTimeLabel(*progress.estimatedRemainingSeconds) + " remaining";
    } else if (progress.completedBytes < progress.totalBytes) {
        text += std::string(separator) + "calculating time remaining";
    }
    return text;
}

std::string activeTransferAccessibilityValue(const LocalModelLibrary& library, const std::string& modelID, double fraction,
                                             std::string_view locale) {
    std::string value = installStageAccessibilityValue(stageOf(library, modelID)) + std::string(separator);
    if (const auto transfer = transferOf(library, modelID)) {
        value += transferProgressLabel(*transfer, locale);
    } else {
        // The fraction is passed on as given, so the caller must keep it between 0 and 1;
        // `activity` hands over its clamped value.
        value += LocalModelsFormatting::percent(fraction, locale);
    }
    return value;
}

std::string installHelp(const CuratedModel& model, bool termsAccepted, bool networkAuthorized) {
    // The opening names the steps still open: licence, network, both or neither. All four end in a
    // space because the model's name follows directly.
    const char* opening = termsAccepted
                              ? (networkAuthorized ? "Download, verify, and install the exact approved revision of "
                                                   : "Authorize the Hugging Face network download before installing ")
                              : (networkAuthorized ? "Review and confirm the model licence before installing "
                                                   : "Review and confirm the licence and network download before installing ");
    return opening + model.displayName + ".";
}

std::string failureRecoveryMessage(const std::string& message) {
    struct Row {
        std::vector<std::string_view> needles;
        std::string_view advice;
    };
    // Rows are tried from top to bottom and the first hit wins: a message with both "timed out"
    // and "manifest" gets the network advice. Needles must be in lower case, since they are
    // searched for in the lowered message. The table is built once, on the first call.
    static const std::array<Row, 4> rows{{
        {{"offline", "internet connection", "network connection", "could not connect", "timed out"},
         "Check the network connection, then retry. KORVEL discarded its incomplete staging copy; no model was activated."},
        {{"disk space"}, "Free enough disk space for the model and verification workspace, then retry. No model was activated."},
        {{"invalid response"},
         "The server did not return the approved file response. Check the connection and retry later; no model was activated."},
        {{"size did not match", "content did not match", "manifest"},
         "KORVEL rejected the downloaded bytes because verification failed. Retry later; the rejected copy was not activated."},
    }};
    const std::string text = lowered(message);
    for (const Row& row : rows) {
        for (const std::string_view needle : row.needles) {
            if (text.find(needle) != std::string::npos) return std::string(row.advice);
        }
    }
    return "Review the message and retry when the cause is resolved. KORVEL did not activate an incomplete model.";
}

DownloadActivitySections activity(const LocalModelLibrary& library, const CuratedModelCatalogue& catalogue, Date now,
                                  std::string_view locale) {
    DownloadActivitySections sections;
    const auto& queue = library.downloadQueue();
    // Counts all queue items, including those that get no row below for want of a catalogue entry.
    if (!queue.empty()) sections.waitingCount = std::to_string(queue.size()) + " waiting";
    sections.notice = library.downloadQueueNotice();

    if (const auto blocking = library.blockingDownloadModel()) {
        DownloadActivitySummary summary;
        summary.model = *blocking;
        const auto& states = library.states();
        const auto found = states.find(blocking->id);
        // A blocking model without a recorded state counts as not installed, which gives a summary
        // with the model but no bar, line or buttons.
        const LocalModelState state = found == states.end() ? LocalModelState::notInstalled() : found->second;
        const double fraction = state.fraction().value_or(0);
        // Clamped so that a fraction of 1.2 reads as 100 percent. The interrupted states below use
        // this text too, and a state without a fraction reads as 0 percent.
        const std::string percentage = LocalModelsFormatting::percent(std::clamp(fraction, 0.0, 1.0), locale);
        switch (state.kind()) {
            case LocalModelState::Case::downloading: {
                summary.progress = std::clamp(fraction, 0.0, 1.0);
                summary.progressLabel = installStageLabel(stageOf(library, blocking->id));
                const auto transfer = transferOf(library, blocking->id);
                summary.progressValueLabel = transfer ? transferProgressLabel(*transfer, locale) : percentage;
                // Reads `summary.progress`, so it must come after that field is set above.
                summary.progressAccessibilityValue = activeTransferAccessibilityValue(library, blocking->id, *summary.progress, locale);
                summary.buttons = {{"Pause", DownloadActivityAction::pause}, {"Cancel", DownloadActivityAction::cancel}};
                break;
            }
            case LocalModelState::Case::waitingForNetwork:
                summary.line = DownloadActivityLine{"Waiting for network at " + percentage + "; queued downloads are waiting.", "network.slash",
                                                    Tone::warning};
                break;
            case LocalModelState::Case::retryScheduled:
                summary.line = DownloadActivityLine{"Retry scheduled from " + percentage + " " +
                                                        LocalModelsFormatting::relativeDate(state.retryDate().value_or(now), now, locale) +
                                                        "; queued downloads are waiting.",
                                                    "arrow.clockwise.circle", Tone::warning};
                break;
            case LocalModelState::Case::paused:
                summary.line = DownloadActivityLine{"Paused at " + percentage + "; queued downloads are waiting.", "pause.circle", Tone::neutral};
                // "Cancel" here asks for `discard`, whereas the same title on a running download
                // asks for `cancel`.
                summary.buttons = {{"Resume", DownloadActivityAction::resume}, {"Cancel", DownloadActivityAction::discard}};
                break;
            case LocalModelState::Case::failed:
                summary.line = DownloadActivityLine{"Needs attention: " + state.message() + " Queued downloads are waiting.",
                                                    "exclamationmark.triangle", Tone::error};
                break;
            case LocalModelState::Case::notInstalled:
            case LocalModelState::Case::installed:
                break;
        }
        sections.active = std::move(summary);
    }

    // Follows the queue and not the rows, so the section shows even when none of the queued models
    // is in the catalogue.
    sections.showsQueue = !queue.empty();
    for (std::size_t index = 0; index < queue.size(); ++index) {
        const auto model = std::find_if(catalogue.models.begin(), catalogue.models.end(),
                                        [&](const CuratedModel& candidate) { return candidate.id == queue[index].modelID; });
        // The skipped item keeps its number: if the second of three is unknown, the rows read "1."
        // and "3.", and a position still matches the place in the library's queue.
        if (model == catalogue.models.end()) continue;
        sections.queue.push_back({queue[index].id, index + 1, *model, std::to_string(index + 1) + ". " + model->displayName});
    }
    return sections;
}

}  // namespace korvel::DownloadActivityPresentation
