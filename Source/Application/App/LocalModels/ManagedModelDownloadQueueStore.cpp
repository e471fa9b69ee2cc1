/*
 * Keeps the download queue in one file and decides which stored items still hold. `save` writes
 * the whole list, `load` returns it undecided, and `restoredDownloadQueue` then filters it against
 * the catalogue, the installed models and the accepted terms. The filter touches no queue file
 * itself, so a caller that wants the dropped items gone from disk has to save the result.
 */
#include "LocalModels/ManagedModelDownloadQueueStore.h"

#include <exception>
#include <set>
#include <string>

#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/AtomicFileSweep.h"
#include "LocalModels/ManagedModelDownloadJournal.h"
#include "LocalModels/ManagedModelRecordFile.h"

namespace korvel::ManagedModelDownloadQueueStore {

void save(const std::vector<ManagedModelDownloadQueueItem>& items, const std::filesystem::path& root) {
    std::string text;
    {
        const ScopedDateCodingForm dates(DateCodingForm::iso8601);
        text = toJSON(ManagedModelDownloadQueueRecord{1, items}).dump(2);  // keys sorted
    }
    std::filesystem::create_directories(root);
    writeFileAtomically(root / fileName, text);
}

std::vector<ManagedModelDownloadQueueItem> load(const std::filesystem::path& root) {
    // Runs before the read and even when no queue file exists, so leftovers of interrupted saves
    // do not pile up.
    removeStaleTemporaryFiles(root / fileName);
    const auto text = readManagedModelRecordFile(root / fileName);
    if (!text) return {};
    ManagedModelDownloadQueueRecord record;
    try {
        const ScopedDateCodingForm dates(DateCodingForm::iso8601);
        record = decodeJSONText<ManagedModelDownloadQueueRecord>(*text);
    } catch (const std::exception&) {
        return {};
    }
    if (record.schemaVersion != 1) return {};
    // `items` is a member of a local, which a plain return would copy; the explicit move hands
    // over the vector instead.
    return std::move(record.items);
}

std::vector<ManagedModelDownloadQueueItem> restoredDownloadQueue(
    const std::vector<ManagedModelDownloadQueueItem>& items, const CuratedModelCatalogue& catalogue,
    const std::function<bool(const CuratedModel&)>& isInstalled,
    const std::function<bool(const CuratedModel&)>& hasAcceptedAcknowledgement) {
    std::vector<ManagedModelDownloadQueueItem> kept;
    std::set<std::string, std::less<>> claimed;
    for (const ManagedModelDownloadQueueItem& item : items) {
        if (item.schemaVersion != 1) continue;
        // The claim comes before the other tests. If items A1, A2 and B1 name models A, A and B,
        // and A1 has outdated terms, then A1 is dropped below, A2 is dropped here and only B1 can
        // stay.
        if (!claimed.insert(item.modelID).second) continue;
        if (item.acknowledgementVersion != catalogue.acknowledgementVersion) continue;
        const CuratedModel* model = nullptr;
        for (const CuratedModel& candidate : catalogue.models) {
            if (candidate.id == item.modelID) {
                model = &candidate;
                break;
            }
        }
        if (model == nullptr) continue;
        if (!model->isInstallableInBundledCatalogue()) continue;
        // An empty `isInstalled` counts every model as not installed, whereas an empty
        // `hasAcceptedAcknowledgement` further down drops every item: without proof of consent
        // nothing stays queued.
        if (isInstalled && isInstalled(*model)) continue;
        if (item.repository != model->repository) continue;
        if (!model->revision || item.revision != *model->revision) continue;
        std::string digest;
        try {
            digest = ManagedModelDownloadJournal::manifestSHA256(*model);
        } catch (const std::exception&) {
            // A model whose digest cannot be computed loses only its own item; the loop goes on
            // with the rest.
            continue;
        }
        if (item.manifestSHA256 != digest) continue;
        if (!hasAcceptedAcknowledgement || !hasAcceptedAcknowledgement(*model)) continue;
        kept.push_back(item);
    }
    return kept;
}

}  // namespace korvel::ManagedModelDownloadQueueStore
