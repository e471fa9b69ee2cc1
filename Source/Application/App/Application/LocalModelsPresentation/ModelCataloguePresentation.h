#pragma once

// Turns the curated catalogue and the library's state into the catalogue table's rows, and picks
// and orders the rows a search, a filter and a sort keep. Only `rows` reads a live object (the
// library, on the main thread); the rest are pure functions. `locale` names the locale of the
// numbers in the texts ("en_US"; views pass QLocale().name()).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Application/LocalModelsPresentation/ModelCatalogueRow.h"
#include "KORVELCore/Catalogue/CuratedModel.h"
#include "LocalModels/LocalModelInstallStage.h"
#include "LocalModels/LocalModelLibrary.h"
#include "LocalModels/LocalModelState.h"

namespace korvel::ModelCataloguePresentation {

// The five role and state flags of one row.
struct RowFlags {
    bool isDisabled = false;
    bool isRemoving = false;  // a removal or restore of the model's managed files is under way
    bool isSelected = false;
    bool isDefault = false;
    bool isFallback = false;
};

// One row per catalogue model, in catalogue order; empty without a catalogue. Reads the
// library's observable properties, so a view building inside a tracking scope hears them all.
std::vector<ModelCatalogueRow> rows(const LocalModelLibrary& library, std::int64_t localMemoryBudgetGiB, std::string_view locale);

// The row of one model at `catalogueIndex` in `state`.
ModelCatalogueRow row(const CuratedModel& model, std::int64_t catalogueIndex, const LocalModelState& state,
                      std::optional<std::int64_t> queuePosition, const std::optional<LocalModelInstallStage>& stage,
                      std::int64_t localMemoryBudgetGiB, RowFlags flags, std::string_view locale);

// The rows that pass `filter` and hold every whitespace-separated term of `query` (folded) in
// their folded name, publisher, repository and input label, in `sort`'s stable order.
std::vector<ModelCatalogueRow> visibleRows(const std::vector<ModelCatalogueRow>& rows, std::string_view query, ModelCatalogueFilter filter,
                                           ModelCatalogueSort sort);

// A pinned 40-hex-digit revision and at least one file, each with a path free of "..", a size
// above 0 and a 64-hex-digit digest (either case).
bool hasImmutableManifest(const CuratedModel& model);

// "131.1K", "1M", "512" (see LocalModelsFormatting::compactTokens).
std::string compactTokenCount(std::int64_t tokens, std::string_view locale);

}  // namespace korvel::ModelCataloguePresentation
