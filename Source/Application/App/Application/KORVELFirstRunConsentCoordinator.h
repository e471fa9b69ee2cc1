#pragma once

#include <filesystem>
#include <optional>

#include "Application/KORVELFirstRunConsentRecord.h"
#include "Foundation/KORVELBundleInfo.h"
#include "Foundation/ObservationRegistrar.h"
#include "Foundation/Observed.h"
#include "KORVELCore/Foundation/Date.h"
#include "KORVELPlatform/Async/Executor.h"

namespace korvel {

// Owns the user's consent record: loads it once when built, writes a new one when the user
// accepts, deletes it on a factory reset. The file sits outside the storage root, beside it in
// the user's data folder: <data folder>/<bundle identifier>/Consent/FirstRunConsent.json,
// pretty-printed with sorted keys, mode 0600 in folders made 0700.
//
// Nothing here reports an error: a missing, unreadable or malformed file loads as no record, and
// a write that fails leaves no record, so the agreement stays up.
//
// Bound to the main executor (asserted). `record` is observable: storing an equal value (both
// empty, or equal in every field) is silent; anything else notifies.
class KORVELFirstRunConsentCoordinator final {
public:
    // Loads the record at `recordURL`, or at `defaultRecordURL()` when none is given.
    explicit KORVELFirstRunConsentCoordinator(Executor& mainExecutor, std::optional<std::filesystem::path> recordURL = std::nullopt);
    KORVELFirstRunConsentCoordinator(const KORVELFirstRunConsentCoordinator&) = delete;
    KORVELFirstRunConsentCoordinator& operator=(const KORVELFirstRunConsentCoordinator&) = delete;

    // The data folder, then the running program's identifier (else "app.korvel.Tessary"), then
    // "Consent/FirstRunConsent.json".
    static std::filesystem::path defaultRecordURL();

    ObservationRegistrar& registrar() { return registrar_; }
    const std::filesystem::path& recordURL() const { return recordURL_; }

private:
    // Declared first: the property below names it.
    ObservationRegistrar registrar_;
    std::filesystem::path recordURL_;

public:
    Observed<std::optional<KORVELFirstRunConsentRecord>> record{registrar_, "record"};

    // Whether `record` exists and satisfies the required documents at the minimum age.
    bool hasValidConsent() const;

    // Writes a record of every required document, age 18, the time `now` and the bundle's version
    // and build, then publishes it; when the write fails, `record` becomes empty.
    void recordAcceptance(const KORVELBundleInfo& bundle = KORVELBundleInfo::main(), Date now = Date::now());

    // Deletes the file (a missing one is fine; errors are ignored) and clears `record`.
    void resetForFactoryReset();

    // The record in the file; none when it is missing, unreadable or not a valid record.
    static std::optional<KORVELFirstRunConsentRecord> load(const std::filesystem::path& url);
    // Creates the file's folders (0700), writes the record atomically and sets the file to 0600.
    // Throws the first failure; a file written before the permission step failed stays.
    static void persist(const KORVELFirstRunConsentRecord& record, const std::filesystem::path& url);
};

}  // namespace korvel
