#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/Attachments/KORVELAcceptedAttachment.h"
#include "KORVELCore/Attachments/KORVELAttachmentIngestion.h"
#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

class AttachmentProbe;
class Executor;

// How an offered file is treated by the import: as text for the admission, as a PDF, or as
// media of one kind. Each needs the model input modality of the same name.
enum class AttachmentImportClass { text, document, image, audio, video };

// One row of the import's type table: a filename extension (lower-case, without the dot), the
// MIME type recorded as the file's declared type, and its class. The table is the one source of
// types: the platform's MIME database differs between systems, and a name such as "x.ts" must
// stay TypeScript wherever it is imported.
struct AttachmentImportType {
    std::string_view extension;
    std::string_view mimeType;
    AttachmentImportClass kind;
};

// Every row, PDF first, then images, audio, video and the textual extensions.
const std::vector<AttachmentImportType>& attachmentImportTypes();
// The row of the display name's extension (case-insensitive, of its last path component), or
// nothing: such a file has no declared type and goes to the admission as text.
std::optional<AttachmentImportType> attachmentImportType(std::string_view displayName);

// One entry of the attachment file chooser's type list, with the extensions of the type table
// that belong to it.
struct AttachmentPickerType {
    std::string name;
    std::string mimeType;
    std::vector<std::string> extensions;
};

// The bounds on what one import holds in memory. A file larger than `perFileBytes` is refused
// without being read when its size is known, and its read stops once it passes the bound; a file
// whose bytes would raise the import's held total past `importBytes` is refused as well.
struct AttachmentImportBounds {
    std::int64_t perFileBytes = 512LL * 1024 * 1024;
    std::int64_t importBytes = 1024LL * 1024 * 1024;
};

// Hears the import's steps for one file: "file-opened" (bytes: the size fstat gave), "file-read"
// (bytes: the bytes read), then for an accepted file "journal-staged", "folder-created",
// "temporary-written" and "copy-published" (bytes: its byte count). Runs on the import's thread;
// for tests that stop or disturb the import part-way. Nothing in production.
using AttachmentImportStepObserver = std::function<void(std::string_view step, const UUID& attachmentID, std::int64_t bytes)>;

struct AttachmentImportOptions {
    AttachmentImportBounds bounds;
    AttachmentImportStepObserver stepObserver;
    // The probe that reads PDFs, audio and video; the installed one when null.
    const AttachmentProbe* probe = nullptr;
    // Where importFiles runs the pipeline; the application's background pool when null.
    Executor* executor = nullptr;
};

namespace attachment_import {

// The provisional bound on bytes and extracted characters of one request: 2^62 - 1.
inline constexpr std::int64_t provisionalBound = 4611686018427387903LL;
// The most attachments one request holds.
inline constexpr std::int64_t maximumAttachmentCount = 8;

inline constexpr std::string_view unreadablePrefix = "KORVEL could not read this selected file: ";
inline constexpr std::string_view notRegularFile = "The file couldn’t be opened because it isn’t a regular file.";
inline constexpr std::string_view perFileLimit = "The file exceeds the configured per-file limit.";
inline constexpr std::string_view pdfAggregateLimit = "Accepting this PDF would exceed the provisional aggregate byte limit.";
inline constexpr std::string_view mediaAggregateLimit = "Accepting this media file would exceed the configured aggregate byte limit.";
inline constexpr std::string_view pdfPathOnly = "PDF input must use the document import path.";
inline constexpr std::string_view managedCopyPrefix = "KORVEL could not create its managed Session copy: ";

// The count message: "No more than 8 attachments may be selected for one request."
std::string countLimitMessage();

// Writes the managed copy of each accepted record that has an input of the same id, in order,
// each under its own commit-journal record, beneath `storageRoot` (the default root when absent).
// Returns the records whose copies were written; each failure removes its journal record (a
// failed removal is ignored) and becomes a `managedCopyFailed` refusal in `refusals`. The records
// move into the result, so their extracted texts are never held twice.
std::vector<KORVELAcceptedAttachment> writeManagedCopies(std::vector<KORVELAcceptedAttachment> accepted,
                                                         const std::vector<KORVELAttachmentInput>& inputs, const UUID& sessionID,
                                                         const std::optional<std::filesystem::path>& storageRoot,
                                                         const AttachmentImportStepObserver& observer,
                                                         std::vector<KORVELRejectedAttachment>& refusals);

}  // namespace attachment_import

}  // namespace korvel
