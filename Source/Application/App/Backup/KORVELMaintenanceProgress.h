#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// A maintenance operation; its raw value is the label the user sees.
enum class KORVELMaintenanceOperation {
    dataBackup,
    dataRestore,
    settingsBackup,
    settingsRestore,
    clientBackup,
    clientRestore,
    modelBackup,
    modelRestore,
    clearData,
    factoryReset,
};

template <>
struct EnumCoding<KORVELMaintenanceOperation> {
    static constexpr std::array<std::pair<KORVELMaintenanceOperation, std::string_view>, 10> cases{{
        {KORVELMaintenanceOperation::dataBackup, "Data backup"},
        {KORVELMaintenanceOperation::dataRestore, "Data restore"},
        {KORVELMaintenanceOperation::settingsBackup, "System Settings backup"},
        {KORVELMaintenanceOperation::settingsRestore, "System Settings restore"},
        {KORVELMaintenanceOperation::clientBackup, "Client Connections backup"},
        {KORVELMaintenanceOperation::clientRestore, "Client Connections restore"},
        {KORVELMaintenanceOperation::modelBackup, "Model backup"},
        {KORVELMaintenanceOperation::modelRestore, "Model restore"},
        {KORVELMaintenanceOperation::clearData, "Clear local data"},
        {KORVELMaintenanceOperation::factoryReset, "Factory reset"},
    }};
};

// What `completed` and `total` of a progress report count.
enum class KORVELMaintenanceProgressUnit { bytes, files, records, models, items };

template <>
struct EnumCoding<KORVELMaintenanceProgressUnit> {
    static constexpr std::array<std::pair<KORVELMaintenanceProgressUnit, std::string_view>, 5> cases{{
        {KORVELMaintenanceProgressUnit::bytes, "bytes"},
        {KORVELMaintenanceProgressUnit::files, "files"},
        {KORVELMaintenanceProgressUnit::records, "records"},
        {KORVELMaintenanceProgressUnit::models, "models"},
        {KORVELMaintenanceProgressUnit::items, "items"},
    }};
};

// One progress report of a long maintenance operation. Without `completed` and `total` it is
// indeterminate. Passed to callbacks only; never stored or encoded.
struct KORVELMaintenanceProgress {
    KORVELMaintenanceOperation operation = KORVELMaintenanceOperation::dataBackup;
    std::string phase;
    std::optional<std::string> detail;
    std::optional<std::uint64_t> completed;
    std::optional<std::uint64_t> total;
    std::optional<KORVELMaintenanceProgressUnit> unit;

    friend bool operator==(const KORVELMaintenanceProgress&, const KORVELMaintenanceProgress&) = default;
};

// The report of a phase an operation entered, with an optional detail and no counts.
KORVELMaintenanceProgress phaseReport(KORVELMaintenanceOperation operation, std::string phase, std::optional<std::string> detail = std::nullopt);

// Receives progress reports; callable from any thread.
using KORVELMaintenanceReport = std::function<void(const KORVELMaintenanceProgress&)>;

// What a blocking maintenance operation gets from the task that runs it: where to report and the
// stop token it checks at its cancellation points.
struct KORVELMaintenanceContext {
    KORVELMaintenanceReport report;
    std::stop_token stopToken;

    void send(const KORVELMaintenanceProgress& progress) const {
        if (report) report(progress);
    }
    // Throws CancellationError once a stop was requested.
    void checkCancellation() const;
};

}  // namespace korvel
