#pragma once

// Everything the model details block shows for one curated model, as values: the header, the
// identity grid, the download qualification, the capacity evidence, the licence with its links,
// the two consents and the action area that follows the model's queue, download, installation
// and selection state. The view builds widgets from it and sends each button's `call` back.
// `build` reads the library (main thread) and asks `hasAcceptedAcknowledgement` exactly once.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Application/LocalModelsPresentation/ModelCatalogueRow.h"
#include "Application/LocalModelsPresentation/ModelStatusPresentation.h"
#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Catalogue/NemotronPinnedModel.h"
#include "KORVELCore/Foundation/Date.h"
#include "LocalModels/LocalModelLibrary.h"

namespace korvel {

// What a control of the block asks for: a library operation, a pane action or a pane state.
enum class ModelDetailsCall {
    install,
    removeFromDownloadQueue,
    pauseInstallation,
    cancelInstallation,
    discardPausedInstallation,
    pauseAutomaticResume,
    select,
    clearSelection,
    designateFallback,
    requestRemoval,
    openOptions,
};

enum class ModelDetailsTextStyle { body, callout, caption };

struct ModelDetailsLabel {
    std::string text;
    std::string symbol;
    ModelCatalogueStatusTone tone = ModelCatalogueStatusTone::neutral;
    ModelDetailsTextStyle style = ModelDetailsTextStyle::callout;
    std::string identifier;

    friend bool operator==(const ModelDetailsLabel&, const ModelDetailsLabel&) = default;
};

struct ModelDetailsButton {
    std::string title;
    std::string symbol;
    std::string help;
    std::string accessibleName;  // empty: the title
    std::string identifier;
    bool enabled = true;
    bool destructive = false;
    ModelDetailsCall call = ModelDetailsCall::install;

    friend bool operator==(const ModelDetailsButton&, const ModelDetailsButton&) = default;
};

struct ModelDetailsProgress {
    bool indeterminate = false;
    double value = 0;  // 0 to 1
    std::string label;
    std::string valueLabel;
    std::string accessibleName;
    std::string accessibilityValue;
    std::string identifier;

    friend bool operator==(const ModelDetailsProgress&, const ModelDetailsProgress&) = default;
};

// One line of the action area: a label, a button, a progress bar or the failure block.
struct ModelDetailsAction {
    enum class Kind { label, button, progress, failure };
    Kind kind = Kind::label;
    ModelDetailsLabel label;     // label; failure: the message line (its identifier is the block's)
    std::string advice;          // failure
    ModelDetailsButton button;   // button
    ModelDetailsProgress progress;

    friend bool operator==(const ModelDetailsAction&, const ModelDetailsAction&) = default;
};

struct ModelDetailsGridRow {
    std::string title;
    std::string symbol;
    std::string value;

    friend bool operator==(const ModelDetailsGridRow&, const ModelDetailsGridRow&) = default;
};

struct ModelDetailsLink {
    std::string title;
    std::string url;
    std::string identifier;

    friend bool operator==(const ModelDetailsLink&, const ModelDetailsLink&) = default;
};

struct ModelDetailsCheckBox {
    bool terms = true;  // false: the network authorization
    std::string title;
    std::string help;
    std::string identifier;
    bool checked = false;

    friend bool operator==(const ModelDetailsCheckBox&, const ModelDetailsCheckBox&) = default;
};

struct ModelDetailsContent {
    std::string identifier;  // "model-" + id
    std::string headerSymbol;
    std::string name;
    std::string publisherLine;
    std::optional<std::string> llamaAttributionIdentifier;
    std::string repository;
    ModelStatusBadge badge;
    std::optional<std::string> recommendation;
    std::vector<ModelDetailsGridRow> identity;

    std::optional<std::string> revision;  // none: an empty qualification box
    std::string verifiedManifest;         // "2 runtime files"
    std::optional<ModelCapacityEvidence> capacity;

    std::string licence;
    std::string commercialUse;
    std::optional<ModelDetailsLink> modelPage;
    std::vector<ModelDetailsLink> termsLinks;

    bool showsConsent = false;
    std::optional<ModelDetailsLabel> acknowledgementCurrent;  // on record
    std::vector<ModelDetailsCheckBox> consents;               // otherwise
    std::string acknowledgementRecord;                        // otherwise

    std::vector<ModelDetailsAction> actions;

    friend bool operator==(const ModelDetailsContent&, const ModelDetailsContent&) = default;
};

struct ModelDetailsInputs {
    std::string acknowledgementVersion;
    std::set<std::string> acceptedTerms;
    std::set<std::string> acceptedNetwork;
    std::int64_t localMemoryBudgetGiB = 0;
    Date now;
    std::string locale = "en_US";
    // The Nemotron identity the "Options" button needs.
    NemotronPinnedModel nemotronPin = NemotronPinnedModel::production();
};

namespace ModelDetailsPresentation {

inline constexpr std::string_view licenceNote = "This summary does not replace the publisher's complete licence and applicable terms.";

ModelDetailsContent build(const CuratedModel& model, const LocalModelLibrary& library, const ModelDetailsInputs& inputs);

// The memory gate of a model that is not installed and not blocked: the number the gate names
// (0 without a usable profile), or none when the budget is above the derived requirement.
std::optional<std::int64_t> memoryGate(const CuratedModel& model, std::int64_t localMemoryBudgetGiB);

}  // namespace ModelDetailsPresentation

}  // namespace korvel
