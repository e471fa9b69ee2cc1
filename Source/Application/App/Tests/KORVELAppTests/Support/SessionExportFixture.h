/*
 * Builds one session in memory and, beside it, the attachment copies on disk that belong to it. A
 * test calls attachment first, which writes a copy and yields its reference, then hands the
 * references to addRequest, which stores them in the snapshot carried by both of the turns it
 * appends. The service is given the storage root but not the session, which stays with the
 * fixture. The calls share one counter and one turn list, so their order decides identifiers and
 * times.
 */
#pragma once

// A Session with requests and managed attachment copies in a storage root of its own, and the
// export service over that root, for the tests that write portable exports.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "Export/KORVELSessionExport.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/SessionExportManifestSample.h"

namespace korvel::test {

struct SessionExportFixture {
    // Declared ahead of the two paths because their initialisers use it, and members are
    // initialised in declaration order.
    TemporaryFolder folder;
    std::filesystem::path storage = folder / "storage";
    std::filesystem::path parent = folder / "exports";
    KORVELSession session;
    // Starts clear of the fixed identifiers 1, 90 and 91 used here. An attachment takes one number
    // and a request three: attachment followed by addRequest gives 100 to the attachment, 101 to
    // the request, and 102 and 103 to the turns.
    int nextID = 100;

    SessionExportFixture() {
        std::filesystem::create_directories(parent);
        session.id = sampleUUID(1);
        session.title = "Plan / B";
        session.createdAt = sampleDate("2025-01-01T00:00:00.5Z");
        session.updatedAt = sampleDate("2025-01-02T03:00:00Z");
    }

    KORVELSessionExportService service(std::shared_ptr<const SessionExportPDFWriter> pdfWriter = nullptr,
                                       std::function<void(const std::filesystem::path&)> beforeFolderCheck = {}) const {
        KORVELSessionExportService::Configuration configuration;
        configuration.managedStorageRoot = storage;
        configuration.applicationBundle = KORVELBundleInfo{JSON{{"version", "1.2.3"}, {"build", "45"}}};
        configuration.pdfWriter = std::move(pdfWriter);
        configuration.beforeFolderCheck = std::move(beforeFolderCheck);
        return KORVELSessionExportService(std::move(configuration));
    }

    // A reference to an attachment whose managed copy holds `bytes` (none written when absent).
    KORVELAttachmentReference attachment(const std::string& displayName, std::optional<std::string> bytes,
                                         bool recordsDigest = true) {
        KORVELAttachmentReference reference;
        reference.id = sampleUUID(nextID++);
        reference.displayName = displayName;
        reference.transmissionState = KORVELAttachmentReference::transmitted;
        // An empty string still counts as present. With no value there is neither a copy nor a
        // digest, whatever recordsDigest says.
        if (bytes) {
            if (recordsDigest) reference.contentSHA256 = SHA256::hex(*bytes);
            KORVELManagedAttachmentStorage::writeManagedCopy(storage, session.id, reference.id, displayName, *bytes);
        }
        return reference;
    }

    // A user turn and its assistant answer; returns the request's identifier.
    UUID addRequest(const std::string& modelID, const std::string& revision,
                    std::vector<KORVELAttachmentReference> references = {}, bool throughClient = false) {
        const UUID requestID = sampleUUID(nextID++);
        // Each request adds two turns, so requests fall two seconds apart: the first at
        // 03:04:05.7, the second at 03:04:07.7.
        const Date at = sampleDate("2025-01-02T03:04:05.7Z").addingSeconds(static_cast<double>(session.turns.size()));
        KORVELRequestSnapshot snapshot =
            KORVELRequestSnapshot::directTextNoMemory(requestID, at, modelID, revision, "Which beans?", 256, std::nullopt);
        snapshot.attachmentReferences = std::move(references);
        // The provider has to be set before the snapshot is copied into the turns; a later change
        // would not reach them.
        if (throughClient) {
            snapshot.provider = KORVELProviderRequestIdentity{{sampleUUID(90), modelID, sampleUUID(91)}, sampleUUID(91), "Lab server",
                                                             "https://models.example.invalid/v1", "openai-chat"};
        }
        KORVELTurn user;
        user.id = sampleUUID(nextID++);
        user.requestID = requestID;
        user.role = KORVELTurnRole::user;
        user.text = "Which beans?";
        user.modelID = modelID;
        user.modelRevision = revision;
        user.createdAt = at;
        user.requestSnapshot = snapshot;
        // Copied once the user turn is complete, so both turns share the request, model, creation
        // time and snapshot.
        KORVELTurn assistant = user;
        assistant.id = sampleUUID(nextID++);
        assistant.role = KORVELTurnRole::assistant;
        assistant.text = "Runner beans & <peas>.";
        assistant.completedAt = at.addingSeconds(0.5);
        session.turns.push_back(user);
        session.turns.push_back(assistant);
        return requestID;
    }
};

}  // namespace korvel::test
