/*
 * Exports one session into a new folder: attachment copies, the chosen document formats, a JSON
 * Schema and a manifest describing them all. The service makes the folder and its subfolders, and
 * an ExportWriter then places the files in it. Sizes and digests are taken only after the
 * documents are written, by reading them back. The manifest is checked as text before it is
 * written, and the finished folder is checked against the same text afterwards. A missing or
 * altered attachment is recorded and the export goes on, while other failures end it by exception.
 */
#include "Export/KORVELSessionExport.h"

#include <array>
#include <utility>

#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "Export/KORVELManagedAttachmentReading.h"
#include "Export/KORVELSessionExportManifest.h"
#include "Export/KORVELSessionExportValidator.h"
#include "Export/SessionExportRenderers.h"
#include "KORVELCore/Foundation/DateMilliseconds.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELCore/Stores/ModelAcknowledgement.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/SHA256.h"
#include "LocalModels/LocalModelAuditMetadata.h"

namespace korvel {

namespace {

namespace fs = std::filesystem;
using Manifest = KORVELSessionExportManifest;
using Format = KORVELSessionExportFormat;

// Characters are counted as grapheme clusters, so a letter with its combining marks counts once.
// The byte limit below applies as well, and whichever is reached first ends the name.
constexpr std::size_t maximumSafeNameCharacters = 96;
// A file name holds at most 255 bytes; the longest names built from a safe name are the export
// folder (35 bytes more, and a "-N" for a repeat) and an attachment copy (37 bytes more).
constexpr std::size_t maximumSafeNameBytes = 200;
// Documents are written and listed in this order, whatever the order of the requested set.
constexpr std::array<Format, 3> formatOrder{Format::markdown, Format::html, Format::pdf};
constexpr const char* unavailableCopy = "The managed attachment file is unavailable.";
constexpr const char* failedIntegrity = "The managed attachment failed its stored SHA-256 integrity check.";

// The return after the switch covers a value outside the enumerators.
std::string documentName(Format format) {
    switch (format) {
        case Format::markdown: return "session.md";
        case Format::html: return "session.html";
        case Format::pdf: return "session.pdf";
    }
    return "session.md";
}

// Letters, marks and digits (general categories L, M and N).
bool isAlphanumeric(char32_t scalar) {
    const int category = unicode::generalCategory(scalar);
    return category >= 1 && category <= 11;
}

// The record of a file just written, from its bytes as read back.
Manifest::FileRecord fileRecord(const fs::path& exportDirectory, const std::string& relativePath) {
    const std::string bytes = readWholeFile(exportDirectory / relativePath);
    return {relativePath, static_cast<std::int64_t>(bytes.size()), SHA256::hex(bytes)};
}

// Makes the first free folder among the base name, then "-2", "-3", … (a dangling link takes a
// name too). The parent must exist.
fs::path uniqueExportDirectory(FileManager& fileManager, const fs::path& parent, const std::string& baseName) {
    fs::path candidate = parent / baseName;
    for (std::uint64_t counter = 2; fileManager.itemExists(candidate); ++counter) {
        candidate = parent / (baseName + "-" + std::to_string(counter));
    }
    fileManager.createDirectory(candidate);
    return candidate;
}

// Writes the files of one export beneath its folder. It keeps references to the configuration and
// the session, so both must outlive it; exportSession() uses it only as a local.
class ExportWriter {
public:
    ExportWriter(const KORVELSessionExportService::Configuration& configuration, const KORVELSession& session, fs::path directory)
        : configuration_(configuration), session_(session), directory_(std::move(directory)) {}

    // Gives one record per attachment ID, in order of first mention. An attachment referred to by
    // requests A and B is copied once, and its record carries the request ID of A.
    std::vector<Manifest::Attachment> copyAttachments() const {
        std::vector<Manifest::Attachment> records;
        std::set<UUID> handled;
        for (const KORVELTurn& turn : session_.turns) {
            if (!turn.requestSnapshot) continue;
            for (const KORVELAttachmentReference& reference : turn.requestSnapshot->attachmentReferences) {
                if (!handled.insert(reference.id).second) continue;
                records.push_back(copyAttachment(reference, turn.requestSnapshot->requestID));
            }
        }
        return records;
    }

    // Ends in one of three ways: no managed copy (an error and no digest), a digest mismatch (an
    // error with both digests recorded and nothing written), or a copy written with its relative
    // path. A copy that exists but cannot be opened or read throws and ends the export.
    Manifest::Attachment copyAttachment(const KORVELAttachmentReference& reference, const UUID& requestID) const {
        Manifest::Attachment record;
        record.id = reference.id;
        record.requestID = requestID;
        record.displayName = reference.displayName;
        record.expectedSHA256 = reference.contentSHA256;
        const fs::path root = KORVELManagedAttachmentStorage::applicationRoot(configuration_.managedStorageRoot, true);
        const std::optional<std::string> bytes = readManagedAttachmentCopy(root, session_.id, reference.id);
        if (!bytes) {
            record.error = unavailableCopy;
            return record;
        }
        record.byteCount = static_cast<std::int64_t>(bytes->size());
        record.actualSHA256 = SHA256::hex(*bytes);
        // A reference without a stored digest has nothing to compare with, so its copy is accepted
        // and only the actual digest is recorded.
        if (reference.contentSHA256 && *reference.contentSHA256 != *record.actualSHA256) {
            record.error = failedIntegrity;
            return record;
        }
        // The ID in front keeps two attachments with the same display name apart. It also accounts
        // for the 37 extra bytes allowed for above: 36 for the ID and 1 for the hyphen.
        const std::string relativePath =
            "attachments/" + reference.id.uuidString() + "-" + KORVELSessionExportService::safeName(reference.displayName);
        // The bytes written are the same ones that were hashed, so the digest describes the copy
        // without a second read of the managed file.
        writeFileAtomically(directory_ / relativePath, *bytes, 0644);
        record.copied = true;
        record.relativePath = relativePath;
        return record;
    }

    void write(const std::string& relativePath, std::string_view bytes) const {
        writeFileAtomically(directory_ / relativePath, bytes, 0644);
    }

private:
    const KORVELSessionExportService::Configuration& configuration_;
    const KORVELSession& session_;
    fs::path directory_;
};

// Gives one record per pair of model ID and revision, in order of first use. A model used at two
// revisions therefore appears twice.
std::vector<Manifest::Model> modelRecords(const KORVELSession& session, const CuratedModelCatalogue* catalogue) {
    // Client requests record no model revision; their snapshots name the Client connection.
    std::set<UUID> clientRequests;
    // The request IDs are gathered before any record is made, because a turn may carry no snapshot
    // itself and yet share its request ID with the turn that does.
    for (const KORVELTurn& turn : session.turns) {
        if (turn.requestSnapshot && turn.requestSnapshot->provider) clientRequests.insert(turn.requestID);
    }
    std::vector<Manifest::Model> records;
    std::set<std::pair<std::string, std::string>> seen;
    for (const KORVELTurn& turn : session.turns) {
        if (!seen.emplace(turn.modelID, turn.modelRevision).second) continue;
        Manifest::Model record;
        record.modelID = turn.modelID;
        record.immutableRevision = turn.modelRevision;
        // Only an empty revision on a client request gets the placeholder. Any other pair is
        // looked up, and without a match the record keeps its default status and leaves the
        // descriptive fields unset.
        if (turn.modelRevision.empty() && clientRequests.contains(turn.requestID)) {
            record.immutableRevision = KORVELSessionExportService::unversionedClientRevision;
        } else if (const auto metadata = LocalModelAuditMetadata::resolve(turn.modelID, turn.modelRevision, catalogue)) {
            record.metadataStatus = std::string(Manifest::Model::exactCatalogueMatch);
            record.displayName = metadata->displayName;
            record.publisher = metadata->publisher;
            record.repository = metadata->repository;
            record.licence = metadata->licence;
            record.commercialUse = metadata->commercialUse;
            record.modelPage = "https://" + std::string(ModelAcknowledgementStore::networkHost) + "/" + metadata->repository;
        }
        records.push_back(std::move(record));
    }
    return records;
}

// Converts one turn for the manifest. Enumerations are stored by their raw text, and the
// completion time and error code stay unset when the turn has none.
Manifest::Turn turnRecord(const KORVELTurn& turn) {
    Manifest::Turn record;
    record.id = turn.id;
    record.requestID = turn.requestID;
    record.role = std::string(rawValue(turn.role));
    record.text = turn.exportText();
    record.state = std::string(rawValue(turn.state));
    record.modelID = turn.modelID;
    record.modelRevision = turn.modelRevision;
    record.createdAtUTC = KORVELSessionExportService::utc(turn.createdAt);
    if (turn.completedAt) record.completedAtUTC = KORVELSessionExportService::utc(*turn.completedAt);
    if (turn.errorCode) record.errorCode = std::string(rawValue(*turn.errorCode));
    record.errorMessage = turn.errorMessage;
    record.requestSnapshot = turn.requestSnapshot;
    record.generationMetrics = turn.generationMetrics;
    return record;
}

// The project name comes from the caller because the session itself holds only the project's ID.
Manifest::Session sessionRecord(const KORVELSession& session, const std::optional<std::string>& projectName) {
    Manifest::Session record;
    record.id = session.id;
    record.title = session.title;
    record.createdAtUTC = KORVELSessionExportService::utc(session.createdAt);
    record.updatedAtUTC = KORVELSessionExportService::utc(session.updatedAt);
    record.isPinned = session.isPinned;
    record.isArchived = session.isArchived;
    record.projectID = session.projectID;
    record.projectName = projectName;
    record.summary = session.contextSummary;
    return record;
}

}  // namespace

std::string_view exportFormatName(KORVELSessionExportFormat format) {
    switch (format) {
        case KORVELSessionExportFormat::markdown: return "markdown";
        case KORVELSessionExportFormat::html: return "html";
        case KORVELSessionExportFormat::pdf: return "pdf";
    }
    return "markdown";
}

// Turns a title into a name usable within a file name, in four steps: replace, join, trim,
// shorten. "Plan: Q3 / draft" becomes "Plan- Q3 - draft" after replacement and "Plan-Q3-draft"
// after joining. A single space survives, so "My plan" is unchanged.
std::string KORVELSessionExportService::safeName(std::string_view title) {
    std::string kept;
    for (std::size_t offset = 0; offset < title.size();) {
        // The loop has no step of its own; decoding moves `offset` past the character just read.
        const char32_t scalar = unicode::decodeNext(title, offset);
        if (isAlphanumeric(scalar) || scalar == U'.' || scalar == U'_' || scalar == U'-' || scalar == U' ') {
            unicode::appendUTF8(kept, scalar);
        } else {
            kept += '-';
        }
    }
    // Runs of two or more hyphens and spaces become one hyphen.
    std::string joined;
    for (std::size_t i = 0; i < kept.size();) {
        // Working on bytes is sound here, because in UTF-8 the codes for a hyphen and a space
        // never occur inside a longer character.
        if (kept[i] != '-' && kept[i] != ' ') {
            joined += kept[i++];
            continue;
        }
        std::size_t end = i;
        while (end < kept.size() && (kept[end] == '-' || kept[end] == ' ')) ++end;
        joined += end - i >= 2 ? std::string("-") : kept.substr(i, 1);
        i = end;
    }
    const std::size_t first = joined.find_first_not_of(".- ");
    if (first == std::string::npos) return "Session";
    const std::string_view trimmed = std::string_view(joined).substr(first, joined.find_last_not_of(".- ") - first + 1);
    std::size_t characters = 0;
    std::size_t length = 0;
    // Whole clusters are added while both limits hold, so a character is never cut in half. With
    // letters of three bytes each, 66 fit (198 bytes) and the next would make 201, so the byte
    // limit applies long before 96 characters.
    unicode::forEachGraphemeWhile(trimmed, [&](std::string_view cluster) {
        if (characters == maximumSafeNameCharacters || length + cluster.size() > maximumSafeNameBytes) return false;
        ++characters;
        length += cluster.size();
        return true;
    });
    return std::string(trimmed.substr(0, length));
}

std::string KORVELSessionExportService::utc(Date date) { return iso8601WithMilliseconds(date); }

// Colons in the time become hyphens and the "Z" is dropped: the title "Plan" gives
// "KORVEL-Session-Plan-2025-01-02T03-04-05". The time has whole seconds, so a second export of the
// same title within one second relies on the numbered suffix.
std::string KORVELSessionExportService::exportFolderBaseName(std::string_view title, Date exportedAt) {
    std::string time = exportedAt.iso8601();  // "2025-01-02T03:04:05Z"
    if (!time.empty() && time.back() == 'Z') time.pop_back();
    for (char& c : time) {
        if (c == ':') c = '-';
    }
    return "KORVEL-Session-" + safeName(title) + "-" + time;
}

KORVELSessionExportResult KORVELSessionExportService::exportSession(const KORVELSession& session, const fs::path& parentDirectory,
                                                                    const std::optional<CuratedModelCatalogue>& catalogue,
                                                                    const std::optional<std::string>& projectName,
                                                                    const std::set<KORVELSessionExportFormat>& formats,
                                                                    Date exportedAt) const {
    using Error = KORVELSessionExportError;
    // Checked before anything touches the disk, so an empty selection leaves no folder behind.
    // Failures further down leave the folder with whatever was written by then.
    if (formats.empty()) throw Error(Error::Case::noFormatsSelected);
    FileManager& fileManager = *configuration_.fileManager;

    const fs::path directory = uniqueExportDirectory(fileManager, parentDirectory, exportFolderBaseName(session.title, exportedAt));
    // Both subfolders must exist before the writer runs, since attachment copies and the README go
    // straight into them.
    fileManager.createDirectory(directory / "attachments");
    fileManager.createDirectory(directory / "artifacts");
    const ExportWriter writer(configuration_, session, directory);

    Manifest manifest;
    manifest.attachments = writer.copyAttachments();
    const std::string readme = "artifacts/README.txt";
    writer.write(readme, artifactsNote);
    for (const Format format : formatOrder) {
        if (!formats.contains(format)) continue;
        switch (format) {
            case Format::markdown:
                writer.write(documentName(format), SessionExportRenderers::markdown(session, projectName, exportedAt));
                break;
            case Format::html:
                writer.write(documentName(format), SessionExportRenderers::html(session, projectName, exportedAt));
                break;
            case Format::pdf:
                // PDF comes last in the order, so the other chosen documents are already on disk
                // when a missing writer ends the export.
                if (!configuration_.pdfWriter) throw Error(Error::Case::cannotCreatePDF);
                configuration_.pdfWriter->writePDF(SessionExportRenderers::plainText(session, projectName, exportedAt),
                                                   directory / documentName(format));
                break;
        }
    }
    const std::string schema(KORVELSessionExportValidator::schemaFileName);
    writer.write(schema, KORVELSessionExportValidator::schemaV2Data());

    // Runs after every listed file is written, because each record is computed from the file on
    // disk. The manifest is not in its own list, as it could not contain its own digest;
    // attachment copies have their digests in their own records.
    for (const Format format : formatOrder) {
        if (formats.contains(format)) manifest.files.push_back(fileRecord(directory, documentName(format)));
    }
    manifest.files.push_back(fileRecord(directory, schema));
    manifest.files.push_back(fileRecord(directory, readme));

    manifest.exportedAtUTC = utc(exportedAt);
    const KORVELBundleInfo& bundle = configuration_.applicationBundle;
    manifest.applicationVersion = bundle.text(KORVELBundleInfo::versionKey).value_or("UNKNOWN");
    manifest.applicationBuild = bundle.text(KORVELBundleInfo::buildKey).value_or("UNKNOWN");
    manifest.session = sessionRecord(session, projectName);
    // The catalogue is passed as a pointer, null when the caller gave none.
    manifest.models = modelRecords(session, catalogue ? &*catalogue : nullptr);
    manifest.turns.reserve(session.turns.size());
    for (const KORVELTurn& turn : session.turns) manifest.turns.push_back(turnRecord(turn));

    const std::string bytes = encodeSessionExportManifest(manifest);
    // Checking the encoded text first means that a manifest that fails this check is never written
    // to the folder.
    if (std::vector<std::string> problems = KORVELSessionExportValidator::validateV2(bytes); !problems.empty()) {
        throw Error::invalidManifest(std::move(problems));
    }
    const std::string manifestName(Manifest::manifestFileName);
    writer.write(manifestName, bytes);
    // When set, this callback runs with the folder complete but not yet checked, so any change it
    // makes is seen by the check that follows.
    if (configuration_.beforeFolderCheck) configuration_.beforeFolderCheck(directory);
    if (std::vector<std::string> problems = KORVELSessionExportValidator::validateBundle(bytes, directory, fileManager);
        !problems.empty()) {
        throw Error::invalidExportBundle(std::move(problems));
    }

    // All three document paths are filled in, even for formats that were not requested;
    // `exportedFormats` tells which of them were written.
    KORVELSessionExportResult result;
    result.exportDirectory = directory;
    result.markdownURL = directory / documentName(Format::markdown);
    result.htmlURL = directory / documentName(Format::html);
    result.pdfURL = directory / documentName(Format::pdf);
    result.exportedFormats = formats;
    result.schemaURL = directory / schema;
    result.manifestURL = directory / manifestName;
    for (const Manifest::Attachment& attachment : manifest.attachments) {
        // The conditional picks the counter to raise. An attachment that failed its digest check
        // counts as unavailable, just like a missing one.
        ++(attachment.copied ? result.copiedAttachmentCount : result.unavailableAttachmentCount);
    }
    return result;
}

// Sets only the storage root and the PDF writer and leaves the other settings at their defaults.
// With a null writer the service still exports Markdown and HTML, but a request for PDF throws.
std::shared_ptr<KORVELSessionExportService> KORVELSessionExportService::standard(std::optional<fs::path> managedStorageRoot,
                                                                                std::shared_ptr<const SessionExportPDFWriter> pdfWriter) {
    Configuration configuration;
    configuration.managedStorageRoot = std::move(managedStorageRoot);
    configuration.pdfWriter = std::move(pdfWriter);
    return std::make_shared<KORVELSessionExportService>(std::move(configuration));
}

}  // namespace korvel
