#pragma once

// The texts of a running or interrupted installation and the download activity panel's
// sections as values: the stage and transfer texts, the remaining time, the progress bar's
// spoken value, the install help, the failure advice, and what the panel shows for the library's
// blocking model, queue and notice. Only `activity` and `activeTransferAccessibilityValue` read
// the library (main thread); the rest are pure. `locale` names the locale of the figures.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Application/LocalModelsPresentation/ModelCatalogueRow.h"
#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/UUID.h"
#include "LocalModels/LocalModelInstallStage.h"
#include "LocalModels/LocalModelLibrary.h"
#include "LocalModels/LocalModelTransferProgress.h"

namespace korvel {

// What a panel button asks of the library.
enum class DownloadActivityAction { pause, cancel, resume, discard };

struct DownloadActivityButton {
    std::string title;
    DownloadActivityAction action = DownloadActivityAction::pause;

    friend bool operator==(const DownloadActivityButton&, const DownloadActivityButton&) = default;
};

// A line with an icon and a tone.
struct DownloadActivityLine {
    std::string text;
    std::string symbol;
    ModelCatalogueStatusTone tone = ModelCatalogueStatusTone::neutral;

    friend bool operator==(const DownloadActivityLine&, const DownloadActivityLine&) = default;
};

// The blocking model's summary: a progress bar while downloading, else a line; then buttons.
struct DownloadActivitySummary {
    CuratedModel model;
    std::optional<double> progress;  // downloading: the fraction, 0 to 1
    std::string progressLabel;       // the stage text
    std::string progressValueLabel;  // the transfer text, else the percentage
    std::string progressAccessibilityValue;
    std::optional<DownloadActivityLine> line;
    std::vector<DownloadActivityButton> buttons;

    friend bool operator==(const DownloadActivitySummary&, const DownloadActivitySummary&) = default;
};

struct DownloadQueueRow {
    UUID itemID;
    std::size_t position = 0;  // 1-based over all items
    CuratedModel model;
    std::string text;  // "3. Gamma"

    friend bool operator==(const DownloadQueueRow&, const DownloadQueueRow&) = default;
};

struct DownloadActivitySections {
    std::optional<std::string> waitingCount;  // "3 waiting" while the queue holds items
    std::optional<std::string> notice;
    std::optional<DownloadActivitySummary> active;
    bool showsQueue = false;
    std::vector<DownloadQueueRow> queue;

    friend bool operator==(const DownloadActivitySections&, const DownloadActivitySections&) = default;
};

namespace DownloadActivityPresentation {

inline constexpr std::string_view title = "Download Activity";
inline constexpr std::string_view queueTitle = "Download Queue";

std::string installStageLabel(const LocalModelInstallStage& stage);
std::string installStageAccessibilityValue(const LocalModelInstallStage& stage);
// "1.5 GB of 16 GB · 20 MB/s · about 1m 0s remaining". A rate that is not finite or not above
// 0 leaves its part out.
std::string transferProgressLabel(const LocalModelTransferProgress& progress, std::string_view locale);
// Rounded half away from zero: "59s", "1m 0s", "1h 0m". Negative and non-finite values read
// "0s"; counts past 2^63 − 1 seconds are held there.
std::string remainingTimeLabel(double seconds);
// The spoken stage (preparing without one), then the transfer text or the percentage.
std::string activeTransferAccessibilityValue(const LocalModelLibrary& library, const std::string& modelID, double fraction,
                                             std::string_view locale);
std::string installHelp(const CuratedModel& model, bool termsAccepted, bool networkAuthorized);
// One of five recovery texts, by the lower-cased message's first matching substring.
std::string failureRecoveryMessage(const std::string& message);

// The panel's sections from the library's blocking model, queue and notice; queue items whose
// model is not in `catalogue` have no row.
DownloadActivitySections activity(const LocalModelLibrary& library, const CuratedModelCatalogue& catalogue, Date now,
                                  std::string_view locale);

}  // namespace DownloadActivityPresentation

}  // namespace korvel
