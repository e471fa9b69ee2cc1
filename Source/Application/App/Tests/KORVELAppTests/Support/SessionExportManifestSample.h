/*
 * Supplies repeatable identifiers and dates, and assembles from them one manifest held wholly in
 * memory. Its records refer to each other by number: turns 10 and 11 belong to request 20, turn 12
 * to request 21, and both attachment records to request 20. Changing a number in one place
 * therefore means changing it wherever that record is referred to. The manifest is returned by
 * value, so a test can alter its own without affecting another.
 */
#pragma once

// A full export manifest with every kind of record, and the small helpers the manifest and
// validator tests share.

#include <algorithm>
#include <string>

#include "Export/KORVELSessionExportManifest.h"
#include "KORVELCore/Foundation/DateMilliseconds.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel::test {

// The 37 bytes hold the 36 characters of a UUID and the terminating null. Decimal digits fill the
// last group, so 30 ends in 000000000030. Pass no negative number: the sign would land in the
// text, and the parse result is dereferenced unchecked.
inline UUID sampleUUID(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return *UUID::parse(text);
}

// The text must parse, since the result is dereferenced without a check.
inline Date sampleDate(const char* text) { return *Date::parseISO8601(text); }

// Two requests: a user turn whose snapshot (captured at 03:04:05.7) names an attachment and an
// assistant turn that completed with metrics and an error; a third turn with none of those.
inline KORVELSessionExportManifest sampleExportManifest() {
    using Manifest = KORVELSessionExportManifest;
    Manifest manifest;
    manifest.exportedAtUTC = iso8601WithMilliseconds(sampleDate("2025-01-02T03:04:05.250Z"));
    manifest.applicationVersion = "1.2.3";
    manifest.applicationBuild = "45";
    manifest.session.id = sampleUUID(1);
    manifest.session.title = "Plan / B <draft>";
    manifest.session.createdAtUTC = iso8601WithMilliseconds(sampleDate("2025-01-01T00:00:00.001Z"));
    manifest.session.updatedAtUTC = iso8601WithMilliseconds(sampleDate("2025-01-02T03:00:00.999Z"));
    manifest.session.isPinned = true;
    manifest.session.projectID = sampleUUID(2);
    manifest.session.projectName = "Garden";
    // The identifier in braces, 10, is that of the user turn built below.
    manifest.session.summary =
        KORVELSessionSummary{sampleUUID(3), "Earlier: seeds.", {sampleUUID(10)}, sampleDate("2025-01-01T10:00:00.5Z")};
    // These entries describe no real files: the first gives a size of 12 with the digest of the
    // one-byte text "a". They suit checks of the manifest itself, not a comparison with a folder.
    manifest.files = {{"session.md", 12, SHA256::hex("a")},
                      {"session-export.schema.json", 100, SHA256::hex("b")},
                      {"artifacts/README.txt", 5, SHA256::hex("c")}};
    // Sets the identity alone, leaving the catalogue fields at their defaults. The first model has
    // them filled in afterwards; the second stays bare, so both forms appear.
    const auto model = [](std::string identifier, std::string revision) {
        Manifest::Model record;
        record.modelID = std::move(identifier);
        record.immutableRevision = std::move(revision);
        return record;
    };
    Manifest::Model matched = model("korvel/seed-7b", "abc123");
    matched.metadataStatus = std::string(Manifest::Model::exactCatalogueMatch);
    matched.displayName = "Seed 7B";
    matched.publisher = "Seed Lab";
    matched.repository = "seedlab/seed-7b";
    matched.licence = "Apache-2.0";
    matched.commercialUse = "Allowed";
    matched.modelPage = "https://huggingface.co/seedlab/seed-7b";
    manifest.models = {matched, model("other/model", "r1")};

    KORVELRequestSnapshot snapshot = KORVELRequestSnapshot::directTextNoMemory(
        sampleUUID(20), sampleDate("2025-01-02T03:04:05.7Z"), "korvel/seed-7b", "abc123", "Plant what?", 256, std::nullopt);
    KORVELAttachmentReference reference;
    reference.id = sampleUUID(30);
    reference.displayName = "notes.txt";
    reference.contentSHA256 = SHA256::hex("notes");
    reference.transmissionState = KORVELAttachmentReference::transmitted;
    snapshot.attachmentReferences = {reference};
    KORVELGenerationMetrics metrics = KORVELGenerationMetrics::fresh();
    // Falls 0.6 seconds after the snapshot's 03:04:05.7 and before the assistant turn completes at
    // 03:04:09.010.
    metrics.generationStartedAt = sampleDate("2025-01-02T03:04:06.3Z");
    metrics.streamedChunkCount = 3;
    metrics.promptProcessingSeconds = 0.125;

    // Fills what all three turns have in common; completion, error, snapshot and metrics keep
    // their defaults unless set afterwards.
    const auto turn = [](int id, int request, const char* role, const char* text, const char* state, const char* modelID,
                         const char* revision, const char* createdAt) {
        Manifest::Turn record;
        record.id = sampleUUID(id);
        record.requestID = sampleUUID(request);
        record.role = role;
        record.text = text;
        record.state = state;
        record.modelID = modelID;
        record.modelRevision = revision;
        record.createdAtUTC = iso8601WithMilliseconds(sampleDate(createdAt));
        return record;
    };
    Manifest::Turn user = turn(10, 20, "user", "Plant what?", "completed", "korvel/seed-7b", "abc123", "2025-01-02T03:04:05.7Z");
    user.requestSnapshot = snapshot;
    Manifest::Turn assistant =
        turn(11, 20, "assistant", "Beans & <peas>", "failed", "korvel/seed-7b", "abc123", "2025-01-02T03:04:06Z");
    assistant.completedAtUTC = iso8601WithMilliseconds(sampleDate("2025-01-02T03:04:09.010Z"));
    assistant.errorCode = "generationFailed";
    assistant.errorMessage = "The model stopped.";
    assistant.requestSnapshot = snapshot;
    assistant.generationMetrics = metrics;
    // The only turn of request 21 and the only one on the second model. Its text is empty and
    // nothing is added to it.
    const Manifest::Turn streaming = turn(12, 21, "assistant", "", "streaming", "other/model", "r1", "2025-01-02T03:05:00Z");
    manifest.turns = {user, assistant, streaming};

    Manifest::Attachment copied;
    copied.id = sampleUUID(30);
    copied.requestID = sampleUUID(20);
    copied.displayName = "notes.txt";
    copied.expectedSHA256 = SHA256::hex("notes");
    copied.copied = true;
    // The identifier leads the file name, giving
    // attachments/00000000-0000-4000-8000-000000000030-notes.txt. The byte count of 5 and both
    // digests are those of the text "notes", so expected and actual agree.
    copied.relativePath = "attachments/" + sampleUUID(30).uuidString() + "-notes.txt";
    copied.byteCount = 5;
    copied.actualSHA256 = SHA256::hex("notes");
    // Has an expected digest and an error, but no path, size or actual digest is set.
    Manifest::Attachment missing;
    missing.id = sampleUUID(31);
    missing.requestID = sampleUUID(20);
    missing.displayName = "photo.png";
    missing.expectedSHA256 = SHA256::hex("photo");
    missing.error = "The managed attachment file is unavailable.";
    manifest.attachments = {copied, missing};
    return manifest;
}

}  // namespace korvel::test
