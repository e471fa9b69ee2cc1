#pragma once

// One model of the curated catalogue as the catalogue table shows it, and the table's filter,
// sort and status tones. Plain values; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// The colour class of a row's status; the table picks the colours.
enum class ModelCatalogueStatusTone { neutral, success, warning, error, activity };

// Which rows the table keeps.
enum class ModelCatalogueFilter { all, installed, canInstall, downloads };

// The table's primary order; every order ends with catalogue index, then id.
enum class ModelCatalogueSort { catalogue, name, localBudget, context };

// The text the pickers show: "All models", "Installed", "Can install", "Downloads"; "Catalogue
// order", "Name", "Local budget: low to high", "Context: high to low".
std::string_view title(ModelCatalogueFilter filter);
std::string_view title(ModelCatalogueSort sort);

// Every case in declaration order (the raw values are the case names: rawValue, enumFromRaw).
template <class E>
constexpr auto allCases() {
    std::array<E, EnumCoding<E>::cases.size()> cases{};
    for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = EnumCoding<E>::cases[i].first;
    return cases;
}

struct ModelCatalogueRow {
    std::string id;
    std::int64_t catalogueIndex = 0;
    std::string name;
    std::string publisher;
    std::string repository;
    std::string supportedInputLabel;
    std::string contextLabel;    // "131.1K", or "Not specified"
    std::string contextDetail;   // "131,072 tokens", or "Context window not specified"
    std::optional<std::int64_t> contextWindowTokens;  // present only when above 0
    std::string storageLabel;    // "4.0 GiB", or "Not specified"
    std::optional<std::int64_t> storageBytes;
    std::string localBudgetLabel;  // the minimum install budget, "9 GiB", or "Not established"
    std::optional<std::int64_t> localBudgetRequirementGiB;
    std::optional<std::int64_t> minimumInstallBudgetGiB;  // the requirement plus 1
    std::string statusLabel;
    std::string statusDetail;
    ModelCatalogueStatusTone statusTone = ModelCatalogueStatusTone::neutral;
    std::optional<double> progress;  // 0…1
    std::vector<std::string> indicators;  // "Default", "Fallback", "Selected", "Disabled", "Non-commercial"
    bool isInstalled = false;
    bool isDownloading = false;  // a transfer state, or waiting in the queue
    bool canInstall = false;

    // The status label, the detail and each indicator, empty ones left out, joined by ", ".
    std::string statusAccessibilitySummary() const;

    friend bool operator==(const ModelCatalogueRow&, const ModelCatalogueRow&) = default;
};

template <>
struct EnumCoding<ModelCatalogueStatusTone> {
    using T = ModelCatalogueStatusTone;
    static constexpr std::array<std::pair<T, std::string_view>, 5> cases{{
        {T::neutral, "neutral"},
        {T::success, "success"},
        {T::warning, "warning"},
        {T::error, "error"},
        {T::activity, "activity"},
    }};
};

template <>
struct EnumCoding<ModelCatalogueFilter> {
    using F = ModelCatalogueFilter;
    static constexpr std::array<std::pair<F, std::string_view>, 4> cases{{
        {F::all, "all"},
        {F::installed, "installed"},
        {F::canInstall, "canInstall"},
        {F::downloads, "downloads"},
    }};
};

template <>
struct EnumCoding<ModelCatalogueSort> {
    using S = ModelCatalogueSort;
    static constexpr std::array<std::pair<S, std::string_view>, 4> cases{{
        {S::catalogue, "catalogue"},
        {S::name, "name"},
        {S::localBudget, "localBudget"},
        {S::context, "context"},
    }};
};

}  // namespace korvel
