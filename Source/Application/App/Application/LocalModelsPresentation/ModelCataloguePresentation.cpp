/*
 * Builds the rows of the catalogue table, then narrows and orders them. rows takes the library's
 * state and calls row for each catalogue model; row derives budget, manifest, progress, status and
 * labels from its arguments alone. visibleRows never touches the library: it filters, searches and
 * sorts finished rows and returns copies. Within row, canInstall and the status text rest on the
 * same facts, so a changed install condition usually has to be carried into both.
 */
#include "Application/LocalModelsPresentation/ModelCataloguePresentation.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "Application/LocalModelsPresentation/CatalogueTextFolding.h"
#include "Application/LocalModelsPresentation/LocalModelsFormatting.h"
#include "Application/LocalModelsPresentation/ModelCapabilityPresentation.h"
#include "KORVELCore/Catalogue/CuratedModelMemoryRecommendationPolicy.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/CheckedArithmetic.h"

namespace korvel::ModelCataloguePresentation {
namespace {

using Case = LocalModelState::Case;
using Tone = ModelCatalogueStatusTone;

// The exact length is required, and upper and lower case digits are both accepted.
bool isHexDigits(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// The states in which row reads a progress fraction and which count as downloads for the filter.
// Paused and waiting transfers belong here too, since they keep their progress.
bool isTransfer(Case kind) {
    return kind == Case::downloading || kind == Case::waitingForNetwork || kind == Case::retryScheduled || kind == Case::paused;
}

// Only called for a model in the downloading state, whose later stages get their own word. Without
// a stage it reads "Downloading". The switch has no default, so a compiler can warn when a new
// stage is not handled.
std::string_view downloadingLabel(const std::optional<LocalModelInstallStage>& stage) {
    if (!stage) return "Downloading";
    switch (stage->kind()) {
    case LocalModelInstallStage::Case::downloading: return "Downloading";
    case LocalModelInstallStage::Case::verifying: return "Verifying";
    case LocalModelInstallStage::Case::preparing: return "Preparing";
    case LocalModelInstallStage::Case::registering: return "Registering";
    }
    return "Downloading";
}

// Splits the folded query at Unicode whitespace, dropping empty terms.
std::vector<std::string> searchTerms(std::string_view query) {
    // Folded before the split, with the same function visibleRows applies to the row text, so that
    // both sides of the search compare alike.
    const std::string folded = foldedCatalogueText(query);
    std::vector<std::string> terms;
    std::string current;
    for (std::size_t offset = 0; offset < folded.size();) {
        const std::size_t start = offset;
        // decodeNext moves `offset` past one scalar, so the bytes from `start` to `offset` are
        // that scalar. Copying them as they stand keeps characters of several bytes whole.
        const char32_t scalar = unicode::decodeNext(folded, offset);
        if (unicode::isWhitespace(scalar)) {
            if (!current.empty()) terms.push_back(std::move(current));
            // A moved-from string has no specified content, so it has to be cleared before the
            // next term is collected.
            current.clear();
        } else {
            current.append(folded, start, offset - start);
        }
    }
    if (!current.empty()) terms.push_back(std::move(current));
    return terms;
}

bool passes(const ModelCatalogueRow& row, ModelCatalogueFilter filter) {
    switch (filter) {
    case ModelCatalogueFilter::all: return true;
    case ModelCatalogueFilter::installed: return row.isInstalled;
    case ModelCatalogueFilter::canInstall: return row.canInstall;
    case ModelCatalogueFilter::downloads: return row.isDownloading;
    }
    return false;
}

// -1, 0 or 1: rows with a value come first; two without compare equal.
int compareOptional(const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b, bool descending) {
    if (a && b) {
        if (*a == *b) return 0;
        // `descending` flips the result of the comparison. For 8 and 16, ascending gives true !=
        // false and so -1; descending gives true != true and so 1. The tests for a missing value
        // below ignore the direction, which keeps rows without a value last in both.
        return ((*a < *b) != descending) ? -1 : 1;
    }
    if (a) return -1;
    if (b) return 1;
    return 0;
}

}  // namespace

bool hasImmutableManifest(const CuratedModel& model) {
    if (!model.revision || !isHexDigits(*model.revision, 40)) return false;
    // std::all_of is true for an empty list, so a model without files has to be refused
    // separately.
    if (model.files.empty()) return false;
    return std::all_of(model.files.begin(), model.files.end(), [](const CuratedModelFile& file) {
        // Two dots are refused anywhere in the path, so a name such as "a..b" fails as well as a
        // parent folder. One bad file fails the whole model.
        return !file.path.empty() && file.path.find("..") == std::string::npos && file.sizeBytes > 0 && isHexDigits(file.sha256, 64);
    });
}

std::string compactTokenCount(std::int64_t tokens, std::string_view locale) { return LocalModelsFormatting::compactTokens(tokens, locale); }

// Settles the facts first (budget, manifest, queue, progress), then canInstall, then the status
// and the remaining labels. For the status a queue position outranks a removal, and a removal
// outranks the model's own state.
ModelCatalogueRow row(const CuratedModel& model, std::int64_t catalogueIndex, const LocalModelState& state,
                      std::optional<std::int64_t> queuePosition, const std::optional<LocalModelInstallStage>& stage,
                      std::int64_t localMemoryBudgetGiB, RowFlags flags, std::string_view locale) {
    ModelCatalogueRow result;

    // Budget requirement R and minimum install budget M = R + 1.
    std::optional<std::int64_t> requirement;
    if (model.runtimeProfile) {
        if (const auto derived = CuratedModelMemoryRecommendationPolicy::derive(*model.runtimeProfile)) requirement = derived->localBudgetGiB;
    }
    std::optional<std::int64_t> minimum;
    // Stays empty when the requirement is missing or negative or when adding 1 overflows. The
    // model then counts as having no established budget and cannot be installed.
    if (requirement && *requirement >= 0) minimum = checkedAdd(*requirement, std::int64_t{1});
    const bool established = minimum.has_value();
    // The same as minimum <= budget: with a requirement of 15 the minimum is 16, so a budget of 16
    // fits and one of 15 does not. `established` is tested first because it guarantees that the
    // requirement has a value.
    const bool fits = established && *requirement < localMemoryBudgetGiB;

    const bool manifest = hasImmutableManifest(model);
    // A position of 0 or below counts as not queued.
    const bool queued = queuePosition && *queuePosition > 0;
    const Case kind = state.kind();

    std::optional<double> progress;
    std::string percentText;
    if (isTransfer(kind)) {
        // NaN stands in for a missing fraction, so the one test below covers a missing, a NaN and
        // an infinite value. The clamp then gives percent the 0 to 1 range it expects.
        const double fraction = state.fraction().value_or(std::nan(""));
        if (std::isfinite(fraction)) {
            progress = std::clamp(fraction, 0.0, 1.0);
            percentText = LocalModelsFormatting::percent(*progress, locale);
        }
    }

    // A failed installation can be started again under the same conditions as a new one, although
    // its status text stays the failure message.
    result.canInstall = (kind == Case::failed || kind == Case::notInstalled) && !queued && !flags.isRemoving && fits && manifest &&
                        model.eligibility != CuratedModel::Eligibility::blockedPendingImmutableEvidence;

    // Sets label, detail and tone together, so no branch can leave one of them from another
    // status.
    const auto status = [&](std::string label, std::string detail, Tone tone) {
        result.statusLabel = std::move(label);
        result.statusDetail = std::move(detail);
        result.statusTone = tone;
    };
    // For the interrupted states, where the percentage is what has been kept so far. A running
    // download shows the bare percentage instead.
    const std::string retained = percentText.empty() ? std::string("Progress unavailable") : "Retained at " + percentText;
    if (queued) {
        status("Queued " + std::to_string(*queuePosition), "Waiting for the current download.", Tone::activity);
    } else if (flags.isRemoving) {
        status("Removing", "Removing managed model files\u2026", Tone::activity);
    } else {
        switch (kind) {
        case Case::downloading:
            status(std::string(downloadingLabel(stage)), percentText.empty() ? std::string("Progress unavailable") : percentText, Tone::activity);
            break;
        case Case::waitingForNetwork: status("Waiting for network", retained, Tone::warning); break;
        case Case::retryScheduled: status("Retry scheduled", retained, Tone::warning); break;
        case Case::paused: status("Paused", retained, Tone::neutral); break;
        case Case::failed: status("Installation failed", "Open details for the error and recovery options.", Tone::error); break;
        case Case::notInstalled:
            // The first obstacle found is the one shown: manifest, then eligibility, then budget.
            // Once the `fits` branch is reached, every condition of canInstall holds, so
            // "Available to install" appears only on rows that can be installed.
            if (!manifest) {
                status("Manifest required", "A verified immutable manifest is required.", Tone::neutral);
            } else if (model.eligibility == CuratedModel::Eligibility::blockedPendingImmutableEvidence) {
                status("Download review", "This model is not available for installation.", Tone::warning);
            } else if (!established) {
                status("Budget unavailable", "A supported Local budget requirement is not established.", Tone::warning);
            } else if (fits) {
                status("Available to install", "Review licence and authorize download in details.", Tone::success);
            } else {
                // `minimum` has a value here, because the branch for an unestablished budget came
                // earlier.
                status("More Local budget needed",
                       "Needs at least " + LocalModelsFormatting::groupedInteger(*minimum, locale) + " GiB configured Local budget.",
                       Tone::warning);
            }
            break;
        case Case::installed:
            if (flags.isDisabled) {
                status("Installed \u00b7 Disabled", "Enable in Settings to use this model.", Tone::neutral);
            } else {
                status("Installed", "Manifest-checked installation.", Tone::success);
            }
            break;
        }
    }
    // A queued model shows its place in the queue, so a fraction kept from an earlier transfer is
    // held back.
    if (!queued) result.progress = progress;

    if (flags.isDefault) result.indicators.emplace_back("Default");
    if (flags.isFallback) result.indicators.emplace_back("Fallback");
    if (flags.isSelected) result.indicators.emplace_back("Selected");
    // An installed model already says "Disabled" in its status label, so the indicator is added
    // only for the other states.
    if (flags.isDisabled && kind != Case::installed) result.indicators.emplace_back("Disabled");
    if (model.eligibility == CuratedModel::Eligibility::installableNonCommercialInternalCandidate) result.indicators.emplace_back("Non-commercial");

    result.isInstalled = kind == Case::installed;
    // A queued model passes the downloads filter even while its state is still not installed.
    result.isDownloading = isTransfer(kind) || queued;

    if (model.contextWindowTokens && *model.contextWindowTokens > 0) {
        const std::int64_t tokens = *model.contextWindowTokens;
        result.contextWindowTokens = tokens;
        result.contextLabel = compactTokenCount(tokens, locale);
        result.contextDetail = LocalModelsFormatting::groupedInteger(tokens, locale) + " tokens";
    } else {
        result.contextLabel = "Not specified";
        result.contextDetail = "Context window not specified";
    }

    if (manifest) {
        // The sum turns empty on overflow, and the loop must stop there because the next pass
        // would read the empty value. An overflowing total then reads "Not specified", just like a
        // model without a complete manifest.
        std::optional<std::int64_t> total = 0;
        for (const CuratedModelFile& file : model.files) {
            total = checkedAdd(*total, file.sizeBytes);
            if (!total) break;
        }
        result.storageBytes = total;
    }
    result.storageLabel = result.storageBytes ? LocalModelsFormatting::binaryGiB(*result.storageBytes, locale) : "Not specified";

    result.localBudgetRequirementGiB = requirement;
    result.minimumInstallBudgetGiB = minimum;
    result.localBudgetLabel = minimum ? LocalModelsFormatting::groupedInteger(*minimum, locale) + " GiB" : "Not established";

    result.id = model.id;
    result.catalogueIndex = catalogueIndex;
    result.name = model.displayName;
    result.publisher = model.publisher;
    result.repository = model.repository;
    result.supportedInputLabel = ModelCapabilityPresentation::supportedInputDescription(model.supportedInputModalities());
    return result;
}

// Yields one row for each catalogue model, in catalogue order, whatever its state. The role ids
// and the selection are fetched once before the loop and compared with each model's id; an empty
// one matches no model.
std::vector<ModelCatalogueRow> rows(const LocalModelLibrary& library, std::int64_t localMemoryBudgetGiB, std::string_view locale) {
    const auto& catalogue = library.catalogue();
    if (!catalogue) return {};
    const auto& states = library.states();
    const auto& stages = library.installStageByModelID();
    const std::set<std::string>& disabled = library.disabledModelIDs();
    const std::optional<std::string>& operation = library.operationModelID();
    const std::optional<std::string>& selected = library.selectedModelID();
    const std::optional<std::string> preferred = library.preferredSessionModelID();
    const std::optional<std::string> fallback = library.protectedFallbackModelID();

    std::vector<ModelCatalogueRow> result;
    result.reserve(catalogue->models.size());
    std::int64_t index = 0;
    for (const CuratedModel& model : catalogue->models) {
        const auto state = states.find(model.id);
        const auto stage = stages.find(model.id);
        std::optional<std::int64_t> position;
        if (const auto queued = library.queuePosition(model)) position = static_cast<std::int64_t>(*queued);
        RowFlags flags;
        flags.isDisabled = disabled.contains(model.id);
        flags.isRemoving = operation == model.id;
        flags.isSelected = selected == model.id;
        flags.isDefault = preferred == model.id;
        flags.isFallback = fallback == model.id;
        // A model without a state entry is shown as not installed. The running index records the
        // catalogue position, which visibleRows needs to restore that order and to settle ties.
        result.push_back(row(model, index++, state == states.end() ? LocalModelState::notInstalled() : state->second, position,
                             stage == stages.end() ? std::nullopt : std::optional<LocalModelInstallStage>(stage->second),
                             localMemoryBudgetGiB, flags, locale));
    }
    return result;
}

std::vector<ModelCatalogueRow> visibleRows(const std::vector<ModelCatalogueRow>& rows, std::string_view query, ModelCatalogueFilter filter,
                                           ModelCatalogueSort sort) {
    // An empty query or one of whitespace alone gives no terms, and the search is then skipped.
    const std::vector<std::string> terms = searchTerms(query);

    // Each kept row with its folded name, folded once here and never inside the comparison.
    struct Kept {
        // Points into the caller's `rows`, which stay unchanged until the copies are made at the
        // end. Sorting therefore moves small entries and not whole rows.
        const ModelCatalogueRow* row;
        std::string foldedName;
    };
    std::vector<Kept> kept;
    kept.reserve(rows.size());
    std::string searchText;
    for (const ModelCatalogueRow& candidate : rows) {
        if (!passes(candidate, filter)) continue;
        if (!terms.empty()) {
            searchText.clear();
            // The spaces between the fields stop a term from matching across the end of one field
            // and the start of the next, since a term itself contains no whitespace.
            searchText.append(candidate.name).append(" ").append(candidate.publisher).append(" ");
            searchText.append(candidate.repository).append(" ").append(candidate.supportedInputLabel);
            const std::string folded = foldedCatalogueText(searchText);
            // Every term has to occur, but in any order, in any field and inside a word: "images
            // small" finds a row named "Small One" whose input label has "Images".
            const bool matches =
                std::all_of(terms.begin(), terms.end(), [&](const std::string& term) { return folded.find(term) != std::string::npos; });
            if (!matches) continue;
        }
        // Only the name order reads the folded name, so the other orders leave it empty and save
        // the work.
        kept.push_back({&candidate, sort == ModelCatalogueSort::name ? foldedCatalogueText(candidate.name) : std::string()});
    }

    // UTF-8 byte order of NFC text is its scalar order.
    const auto tieBreak = [](const Kept& a, const Kept& b) {
        // Rows made by one call of rows have distinct indexes, so the id matters only for lists
        // put together in another way.
        if (a.row->catalogueIndex != b.row->catalogueIndex) return a.row->catalogueIndex < b.row->catalogueIndex;
        return a.row->id < b.row->id;
    };
    std::stable_sort(kept.begin(), kept.end(), [&](const Kept& a, const Kept& b) {
        int primary = 0;
        // The catalogue order leaves `primary` at 0, so the tie-break alone decides. The budget
        // order puts the smallest first and the context order the largest; rows without the value
        // come last in both.
        switch (sort) {
        case ModelCatalogueSort::catalogue: break;
        case ModelCatalogueSort::name: primary = a.foldedName.compare(b.foldedName); break;
        case ModelCatalogueSort::localBudget:
            primary = compareOptional(a.row->minimumInstallBudgetGiB, b.row->minimumInstallBudgetGiB, false);
            break;
        case ModelCatalogueSort::context: primary = compareOptional(a.row->contextWindowTokens, b.row->contextWindowTokens, true); break;
        }
        if (primary != 0) return primary < 0;
        return tieBreak(a, b);
    });

    std::vector<ModelCatalogueRow> result;
    result.reserve(kept.size());
    for (const Kept& item : kept) result.push_back(*item.row);
    return result;
}

}  // namespace korvel::ModelCataloguePresentation
