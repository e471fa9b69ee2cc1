/*
 * Imports files as attachments in five phases: read the bytes, admit the texts, extract the PDFs,
 * extract the media, write managed copies. A file that fails becomes a refusal and the others go
 * on. The bytes live in one `inputs` vector that runs parallel to `queued`; later phases index it
 * or point into it, so neither may be reordered or resized. Running totals that begin with the
 * existing attachments carry from the texts through to the media. The type table at the top drives
 * both this sorting and the file picker's filters.
 */
#include "Attachments/AttachmentImportPipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <utility>

#include "Attachments/AttachmentImportService.h"
#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "Foundation/ApplicationExecutors.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "KORVELPlatform/Process/FileDescriptor.h"

namespace korvel {

namespace {

namespace fs = std::filesystem;
namespace text = attachment_import;
using Class = AttachmentImportClass;
using Reason = KORVELAttachmentReason;

// One bound caps a single file, the sum of all bytes and the sum of extracted characters alike.
constexpr std::int64_t P = attachment_import::provisionalBound;
// A read asks for at most this much at a time, so that a file growing past its bound is caught
// within one step of it.
constexpr std::size_t readStep = 1 << 20;

// Extensions are in lower case, because the lookup lowercases the name's extension and then
// compares exactly. The first matching row wins, so an extension listed twice would never reach
// its second row. The order of the rows is also the order of extensions in the picker types.
std::vector<AttachmentImportType> makeTypeTable() {
    std::vector<AttachmentImportType> table{
        {"pdf", "application/pdf", Class::document},
        {"png", "image/png", Class::image},
        {"jpg", "image/jpeg", Class::image},
        {"jpeg", "image/jpeg", Class::image},
        {"webp", "image/webp", Class::image},
        {"gif", "image/gif", Class::image},
        {"heic", "image/heic", Class::image},
        {"heif", "image/heif", Class::image},
        {"tif", "image/tiff", Class::image},
        {"tiff", "image/tiff", Class::image},
        {"bmp", "image/bmp", Class::image},
        {"wav", "audio/wav", Class::audio},
        {"mp3", "audio/mpeg", Class::audio},
        {"m4a", "audio/mp4", Class::audio},
        {"aac", "audio/aac", Class::audio},
        {"flac", "audio/flac", Class::audio},
        {"ogg", "audio/ogg", Class::audio},
        {"oga", "audio/ogg", Class::audio},
        {"opus", "audio/opus", Class::audio},
        {"aif", "audio/aiff", Class::audio},
        {"aiff", "audio/aiff", Class::audio},
        {"caf", "audio/x-caf", Class::audio},
        {"mp4", "video/mp4", Class::video},
        {"m4v", "video/x-m4v", Class::video},
        {"mov", "video/quicktime", Class::video},
        {"mkv", "video/x-matroska", Class::video},
        {"webm", "video/webm", Class::video},
        {"avi", "video/x-msvideo", Class::video},
        // The textual extensions of the admission's registry, each with a type it agrees with.
        {"txt", "text/plain", Class::text},
        {"text", "text/plain", Class::text},
        {"md", "text/markdown", Class::text},
        {"markdown", "text/markdown", Class::text},
        {"json", "application/json", Class::text},
        {"yaml", "application/yaml", Class::text},
        {"yml", "application/yaml", Class::text},
        {"xml", "application/xml", Class::text},
        {"csv", "text/csv", Class::text},
        {"swift", "text/x-swift", Class::text},
        {"c", "text/x-csrc", Class::text},
        {"h", "text/x-chdr", Class::text},
        {"m", "text/x-objcsrc", Class::text},
        {"mm", "text/x-objc++src", Class::text},
        {"cpp", "text/x-c++src", Class::text},
        {"hpp", "text/x-c++hdr", Class::text},
        {"js", "application/javascript", Class::text},
        {"ts", "text/x-typescript", Class::text},
        {"py", "text/x-python", Class::text},
        {"java", "text/x-java", Class::text},
        {"kt", "text/x-kotlin", Class::text},
        {"rs", "text/x-rust", Class::text},
        {"go", "text/x-go", Class::text},
        {"rb", "text/x-ruby", Class::text},
        {"php", "text/x-php", Class::text},
        {"sh", "text/x-shellscript", Class::text},
        {"sql", "application/sql", Class::text},
        {"css", "text/css", Class::text},
        {"html", "text/html", Class::text},
    };
    return table;
}

// What follows the last dot counts: `a.tar.GZ` gives `gz`. A name without a dot and one that ends
// in a dot both give an empty string, which the lookup treats as having no type.
std::string extensionOf(std::string_view displayName) {
    const std::string name = lastPathComponent(displayName);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    return unicode::lowercased(std::string_view(name).substr(dot + 1));
}

// The switch has no default case, so a compiler can point out a class that is added later but not
// handled. Text leaves the switch and takes the return at the end.
std::string_view modalityName(Class kind) {
    switch (kind) {
        case Class::document: return "document";
        case Class::image: return "image";
        case Class::audio: return "audio";
        case Class::video: return "video";
        case Class::text: break;
    }
    return "text";
}

KORVELModelInputModality modalityOf(Class kind) {
    switch (kind) {
        case Class::document: return KORVELModelInputModality::document;
        case Class::image: return KORVELModelInputModality::image;
        case Class::audio: return KORVELModelInputModality::audio;
        case Class::video: return KORVELModelInputModality::video;
        case Class::text: break;
    }
    return KORVELModelInputModality::text;
}

std::string modalityRefusal(Class kind, const std::optional<std::string>& modelDisplayName,
                            const std::set<KORVELModelInputModality>& supported) {
    std::vector<std::string> names;
    for (const KORVELModelInputModality modality : supported) names.emplace_back(rawValue(modality));
    // The set is ordered by the enum's values, so the names are sorted again to make the list
    // alphabetical.
    std::sort(names.begin(), names.end());
    std::string joined;
    // The separator goes in front of each name but the first, so none trails at the end.
    for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
    return modelDisplayName.value_or("The selected model") + " does not support " + std::string(modalityName(kind)) +
           " input in KORVEL. Known supported input types: " + joined + ".";
}

std::int64_t totalBytes(const std::vector<KORVELAcceptedAttachment>& attachments) {
    std::int64_t total = 0;
    // A sum that would overflow stays at the largest value instead of turning negative, so the
    // checks that follow still see it as too large.
    for (const KORVELAcceptedAttachment& attachment : attachments) total = saturatingAdd(total, attachment.byteCount);
    return total;
}

std::int64_t totalCharacters(const std::vector<KORVELAcceptedAttachment>& attachments) {
    std::int64_t total = 0;
    for (const KORVELAcceptedAttachment& attachment : attachments) total = saturatingAdd(total, attachment.extractedCharacterCount);
    return total;
}

// Whether `total` + `added` stays within the provisional bound.
bool fitsProvisionalBound(std::int64_t total, std::int64_t added) {
    // An overflowing sum yields no value and counts as not fitting. A sum exactly at the bound
    // still fits.
    const auto after = checkedAdd(total, added);
    return after && *after <= P;
}

// After the first phase `input` is moved out into a separate vector, while `kind` stays behind and
// is looked up by the same index.
struct QueuedInput {
    KORVELAttachmentInput input;
    Class kind = Class::text;
};

// Phase A for one file: its bytes, or the refusal that ends it.
class FileReader {
public:
    FileReader(const AttachmentImportBounds& bounds, const AttachmentImportStepObserver& observer) : bounds_(bounds), observer_(observer) {}

    // Reads `path` for the input `id`; on success the bytes count as held by this import.
    std::optional<std::string> read(const fs::path& path, const UUID& id, Reason& reason, std::string& message) {
        // `reason` and `message` are written on refusal only. The empty result converts to the
        // return type of `read`, so a refusal and its exit are one statement.
        const auto refuse = [&](Reason why, std::string what) {
            reason = why;
            message = std::move(what);
            return std::nullopt;
        };
        const auto unreadable = [&](std::string description) {
            return refuse(Reason::unreadableContent, std::string(text::unreadablePrefix) + description);
        };

        // Nothing but a regular file is opened: a device could act on being opened, a FIFO or a
        // socket would block, and a link could lead anywhere.
        struct stat status {};
        // A failing `lstat` is passed over here: the `open` that follows normally fails for the
        // same cause and supplies the error to report.
        if (::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) return unreadable(std::string(text::notRegularFile));
        // `O_NOFOLLOW` refuses a link put in place since the `lstat`, `O_NONBLOCK` keeps the
        // opening of a FIFO from waiting for a writer, and `O_CLOEXEC` closes the descriptor in
        // programs started meanwhile.
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) {
            // Saved at once, because the calls below may overwrite `errno`.
            const int error = errno;
            // `O_NOFOLLOW` reports a link as ELOOP, and opening a socket gives ENXIO. ELOOP can
            // also come from links in a parent directory, so the entry is looked at again before
            // it is called not a regular file.
            if ((error == ELOOP || error == ENXIO) && ::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
                return unreadable(std::string(text::notRegularFile));
            }
            return unreadable(FileError("opened", path, error).description());
        }
        // The opened file is judged again: the entry may have been swapped since.
        if (::fstat(fd.get(), &status) != 0) return unreadable(FileError("opened", path, errno).description());
        if (!S_ISREG(status.st_mode)) return unreadable(std::string(text::notRegularFile));
        const std::int64_t size = status.st_size;
        // An oversized file is refused by its stated size, before a buffer is reserved or a byte
        // is read.
        if (size > P || size > bounds_.perFileBytes) return refuse(Reason::perFileBytesLimit, std::string(text::perFileLimit));
        if (!fitsHeld(size)) return refuse(Reason::aggregateBytesLimit, aggregateText());
        // The observer is optional and hears of a file only after it has passed the size checks.
        if (observer_) observer_("file-opened", id, size);

        // Read with read(2), never mapped: a file truncated under a mapping would end the
        // application with SIGBUS. The size is a hint only; the bounds hold whatever the file does.
        std::string bytes;
        // One byte more than the size, so that reading the end needs no larger buffer.
        bytes.reserve(static_cast<std::size_t>(size) + 1);
        for (;;) {
            // One byte beyond the bound may be read, which is how an excess shows itself. With a
            // bound of 100 and 100 bytes held, the room is 1; if a byte arrives, 101 exceeds 100
            // and the file is refused, and if none arrives, the file ended exactly at its bound.
            std::int64_t room = std::min<std::int64_t>(bounds_.perFileBytes - static_cast<std::int64_t>(bytes.size()) + 1,
                                                       static_cast<std::int64_t>(readStep));
            // Staying within the spare capacity avoids a reallocation, which would briefly hold
            // the bytes twice. A file of 10 bytes has room for at least 11, so after its 10 bytes
            // there is space left for the read that finds the end. Should the file have grown and
            // used up the capacity, this cap no longer applies and the buffer grows.
            if (bytes.capacity() > bytes.size()) room = std::min<std::int64_t>(room, static_cast<std::int64_t>(bytes.capacity() - bytes.size()));
            // A request for zero bytes would return zero and pass for the end of the file, hence
            // the minimum of one.
            const long count = readSome(fd.get(), bytes, static_cast<std::size_t>(std::max<std::int64_t>(room, 1)));
            // A negative count is the error number with its sign turned.
            if (count < 0) return unreadable(FileError("read", path, static_cast<int>(-count)).description());
            if (count == 0) break;
            const auto held = static_cast<std::int64_t>(bytes.size());
            if (held > bounds_.perFileBytes) return refuse(Reason::perFileBytesLimit, std::string(text::perFileLimit));
            // `held` covers this file alone and is not yet part of `held_`, so the sum counts it
            // once.
            if (!fitsHeld(held)) return refuse(Reason::aggregateBytesLimit, aggregateText());
        }
        const auto byteCount = static_cast<std::int64_t>(bytes.size());
        if (observer_) observer_("file-read", id, byteCount);
        // Added only when the file is complete, so a file refused halfway leaves the total
        // unchanged. From here on the caller must call `release` if it drops the bytes.
        held_ += byteCount;
        return bytes;
    }

    // Gives back the bytes of an input that is dropped again.
    void release(std::int64_t bytes) { held_ -= bytes; }

private:
    // With an import bound of 100 and 70 bytes held, a file of 30 fits and one of 31 does not.
    bool fitsHeld(std::int64_t bytes) const {
        const auto after = checkedAdd(held_, bytes);
        return after && *after <= bounds_.importBytes;
    }
    // The dereference needs `admissionMessage` to have a text for this reason.
    static std::string aggregateText() { return std::string(*admissionMessage(Reason::aggregateBytesLimit)); }

    // Both are references, so the bounds and the observer must outlive the reader.
    const AttachmentImportBounds& bounds_;
    const AttachmentImportStepObserver& observer_;
    // Counts the files kept by this import; attachments that existed before are not in it and are
    // weighed in the later phases.
    std::int64_t held_ = 0;
};

const KORVELAttachmentInput* inputWithID(const std::vector<KORVELAttachmentInput>& inputs, const UUID& id) {
    for (const KORVELAttachmentInput& input : inputs) {
        if (input.id == id) return &input;
    }
    return nullptr;
}

}  // namespace

// Built on the first call and kept until the program ends, so references to the table stay valid.
// The language makes this first construction happen once, even with several threads calling.
const std::vector<AttachmentImportType>& attachmentImportTypes() {
    static const std::vector<AttachmentImportType> table = makeTypeTable();
    return table;
}

// Judges by the name alone, without a look at the content. An unknown extension gives the same
// empty result as a missing one, and the import then treats the file as text.
std::optional<AttachmentImportType> attachmentImportType(std::string_view displayName) {
    const std::string extension = extensionOf(displayName);
    if (extension.empty()) return std::nullopt;
    for (const AttachmentImportType& type : attachmentImportTypes()) {
        if (type.extension == extension) return type;
    }
    return std::nullopt;
}

// The extensions are drawn from the type table, so a new row there reaches the matching picker
// entries without a change here.
const std::vector<AttachmentPickerType>& AttachmentImportService::allowedContentTypes() {
    static const std::vector<AttachmentPickerType> types = [] {
        const auto extensions = [](auto&& belongs) {
            std::vector<std::string> found;
            for (const AttachmentImportType& type : attachmentImportTypes()) {
                if (belongs(type)) found.emplace_back(type.extension);
            }
            return found;
        };
        const auto mime = [&](std::string_view mimeType) {
            return extensions([=](const AttachmentImportType& type) { return type.mimeType == mimeType; });
        };
        const auto ofClass = [&](Class kind) {
            return extensions([=](const AttachmentImportType& type) { return type.kind == kind; });
        };
        const auto& registry = KORVELAttachmentTypeRegistry::textualV1().formatsByExtension;
        // Source code has no class of its own in the table, which files it under text together
        // with CSV and others. The admission's registry therefore decides, and an extension it
        // does not know is left out of this entry.
        const auto sourceCode = extensions([&](const AttachmentImportType& type) {
            const auto found = registry.find(std::string(type.extension));
            return found != registry.end() && found->second == KORVELAttachmentFormat::sourceCode;
        });
        return std::vector<AttachmentPickerType>{
            {"plain text", "text/plain", mime("text/plain")},
            {"UTF-8 plain text", "text/plain;charset=utf-8", mime("text/plain")},
            {"source code", "text/x-source-code", sourceCode},
            {"Markdown", "text/markdown", mime("text/markdown")},
            {"JSON", "application/json", mime("application/json")},
            {"XML", "application/xml", mime("application/xml")},
            {"comma-separated text", "text/csv", mime("text/csv")},
            {"YAML", "application/yaml", mime("application/yaml")},
            {"PDF", "application/pdf", ofClass(Class::document)},
            {"image", "image/*", ofClass(Class::image)},
            {"audio", "audio/*", ofClass(Class::audio)},
            {"movie", "video/*", ofClass(Class::video)},
        };
    }();
    return types;
}

const std::vector<std::string>& AttachmentImportService::allowedFileNamePatterns() {
    static const std::vector<std::string> patterns = [] {
        // The picker types overlap, as both plain text entries list `txt`, so a set removes the
        // repeats. It also fixes the order of the patterns.
        std::set<std::string> found;
        for (const AttachmentPickerType& type : allowedContentTypes()) {
            for (const std::string& extension : type.extensions) {
                found.insert("*." + extension);
                std::string upper = extension;
                // `toupper` is undefined for negative values, which a plain `char` may hold, so
                // the character is taken as unsigned.
                std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
                found.insert("*." + upper);
            }
        }
        return std::vector<std::string>(found.begin(), found.end());
    }();
    return patterns;
}

std::string attachment_import::countLimitMessage() {
    return "No more than " + std::to_string(maximumAttachmentCount) + " attachments may be selected for one request.";
}

// Handles each record by itself: the journal entry is written first and the copy second, so a stop
// in between leaves a trace of the unfinished copy. If either step throws, the entry is removed
// again and the record becomes a refusal. On success the entry is not removed here. The result
// keeps the order of `accepted`.
std::vector<KORVELAcceptedAttachment> attachment_import::writeManagedCopies(std::vector<KORVELAcceptedAttachment> accepted,
                                                                            const std::vector<KORVELAttachmentInput>& inputs,
                                                                            const UUID& sessionID,
                                                                            const std::optional<fs::path>& storageRoot,
                                                                            const AttachmentImportStepObserver& observer,
                                                                            std::vector<KORVELRejectedAttachment>& refusals) {
    using Storage = KORVELManagedAttachmentStorage;
    std::vector<KORVELAcceptedAttachment> copied;
    for (KORVELAcceptedAttachment& record : accepted) {
        // Found by id rather than by position, because `accepted` is grouped by phase and may lack
        // refused files.
        const KORVELAttachmentInput* input = inputWithID(inputs, record.id);
        if (input == nullptr) continue;
        // Also handed to the storage call below, so steps reported from there reach the observer
        // under the same id and size.
        const auto step = [&](std::string_view name) {
            if (observer) observer(name, record.id, record.byteCount);
        };
        try {
            Storage::writePendingAttachmentCommit(record, sessionID, storageRoot);
            step("journal-staged");
            const fs::path root = Storage::applicationRoot(storageRoot, true);
            // The bytes come from the input read in the first phase; the user's file is not opened
            // a second time. Taking the last path component keeps a display name with slashes from
            // adding directories.
            Storage::writeManagedCopy(root, sessionID, record.id, lastPathComponent(record.displayName), input->data, step);
            // Moved only after the copy has succeeded, since the handler below still needs the
            // record's id and name.
            copied.push_back(std::move(record));
        } catch (...) {
            // Described before the clean-up, which may throw an exception of its own.
            const std::string description = errorDescription(std::current_exception());
            try {
                Storage::removePendingAttachmentCommit(record.id, sessionID, storageRoot);
            } catch (...) {
                // The record stays; the audit reports it as an interrupted commit.
            }
            refusals.push_back({record.id, record.displayName, Reason::managedCopyFailed, std::string(managedCopyPrefix) + description});
        }
    }
    return copied;
}

// Gives the admission what the existing attachments leave over. Were the bound 100 and 70 bytes in
// use, the aggregate and per-file limits would both be 30; with 120 in use they would be 1. The
// floor of 1 keeps every limit positive.
KORVELAttachmentLimits StorageRootAttachmentImportService::limitsAfter(const std::vector<KORVELAcceptedAttachment>& existing) {
    const auto count = static_cast<std::int64_t>(existing.size());
    KORVELAttachmentLimits limits;
    // At the maximum count the limit is 1 rather than 0. Nothing slips through by that, because
    // the first phase has by then refused every file.
    limits.maximumCount = count < attachment_import::maximumAttachmentCount ? attachment_import::maximumAttachmentCount - count : 1;
    const std::int64_t remaining = std::max<std::int64_t>(saturatingSubtract(P, totalBytes(existing)), 1);
    limits.maximumAggregateBytes = remaining;
    limits.maximumPerFileBytes = std::min(remaining, P);
    limits.maximumExtractedCharacters = std::max<std::int64_t>(saturatingSubtract(P, totalCharacters(existing)), 1);
    return limits;
}

// Works on local state apart from the options and the storage root. Both result lists follow the
// phases and not the order of `files`: texts come before PDFs and PDFs before media, and refusals
// from reading come first.
KORVELAttachmentImportResult StorageRootAttachmentImportService::performImport(
    const std::vector<fs::path>& files, const UUID& sessionID, const std::vector<KORVELAcceptedAttachment>& existing,
    const std::set<KORVELModelInputModality>& supportedInputModalities, const std::optional<std::string>& modelDisplayName,
    bool allowScannedPDF, const std::optional<fs::path>& applicationSupportOverride) const {
    const AttachmentProbe& probe = importOptions_.probe != nullptr ? *importOptions_.probe : AttachmentProbe::installed();
    const AttachmentImportStepObserver& observer = importOptions_.stepObserver;
    std::vector<KORVELRejectedAttachment> refusals;

    // Phase A: each file read once, then sorted by its type into text, PDFs and media.
    std::vector<QueuedInput> queued;
    FileReader reader(importOptions_.bounds, observer);
    for (const fs::path& file : files) {
        // The id belongs to this selection and not to the file, so a path given twice becomes two
        // attachments.
        const UUID id = UUID::random();
        const std::string displayName = lastPathComponent(file.string());
        const auto refuse = [&](Reason reason, std::string message) { refusals.push_back({id, displayName, reason, std::move(message)}); };
        // Refused files take no place. Were the maximum 10 with 8 attachments existing, two files
        // could be queued, however many before them could not be read. A queued file keeps its
        // place even if a later phase refuses it.
        if (static_cast<std::int64_t>(existing.size() + queued.size()) >= attachment_import::maximumAttachmentCount) {
            refuse(Reason::attachmentCountLimit, attachment_import::countLimitMessage());
            continue;
        }
        Reason reason = Reason::unreadableContent;
        std::string message;
        // Reading comes before the type check, so an unreadable file is reported as such even when
        // the model would not support its type.
        std::optional<std::string> bytes = reader.read(file, id, reason, message);
        if (!bytes) {
            refuse(reason, std::move(message));
            continue;
        }
        const std::optional<AttachmentImportType> type = attachmentImportType(displayName);
        // A file of unknown type goes the way of text, and the admission decides whether it is
        // accepted.
        const Class kind = type ? type->kind : Class::text;
        if (!supportedInputModalities.contains(modalityOf(kind))) {
            // `read` has counted these bytes. Without giving them back, files later in the list
            // would meet the import's byte bound too early.
            reader.release(static_cast<std::int64_t>(bytes->size()));
            refuse(Reason::modelModalityUnsupported, modalityRefusal(kind, modelDisplayName, supportedInputModalities));
            continue;
        }
        KORVELAttachmentInput input{id, displayName, std::nullopt, std::move(*bytes)};
        // Without a known type the MIME type stays unset instead of being guessed.
        if (type) input.declaredMIMEType = std::string(type->mimeType);
        queued.push_back({std::move(input), kind});
    }

    std::vector<KORVELAttachmentInput> inputs;
    inputs.reserve(queued.size());
    // Moved in the same order, so `inputs[i]` and `queued[i]` keep describing one file.
    for (QueuedInput& item : queued) inputs.push_back(std::move(item.input));
    // The pointers lead into `inputs` and stay valid because that vector does not change size
    // afterwards.
    const auto inputsOf = [&](auto&& wanted) {
        std::vector<const KORVELAttachmentInput*> found;
        for (std::size_t i = 0; i < queued.size(); ++i) {
            if (wanted(queued[i].kind)) found.push_back(&inputs[i]);
        }
        return found;
    };

    // Phase B: the text files through the core's admission. Their bytes are lent to it and given
    // back, never copied: the admission's extracted texts are the one further copy an import may
    // hold beside the bytes it read.
    std::vector<KORVELAttachmentInput> texts;
    std::vector<std::size_t> lentFrom;
    for (std::size_t i = 0; i < queued.size(); ++i) {
        if (queued[i].kind != Class::text) continue;
        texts.push_back(std::move(inputs[i]));
        // Remembers the slot each text came from. Until the loan ends, the data in that slot is
        // moved from and must not be read.
        lentFrom.push_back(i);
    }
    // Declared outside the `try`, so that after a throw the code below goes on with a default
    // admission.
    KORVELAttachmentAdmission admission;
    try {
        admission = KORVELAttachmentIngestion::admit(texts, limitsAfter(existing), KORVELAttachmentTypeRegistry::textualV1());
    } catch (...) {
        // limitsAfter only gives valid limits; should that ever change, the texts are refused.
        for (const KORVELAttachmentInput& input : texts) {
            refusals.push_back({input.id, input.displayName, Reason::invalidPolicy, errorDescription(std::current_exception())});
        }
    }
    // Runs after a failed admission too. The last phase takes the bytes for its copies from
    // `inputs`, so leaving this out would give accepted texts copies without their content.
    for (std::size_t i = 0; i < texts.size(); ++i) inputs[lentFrom[i]] = std::move(texts[i]);
    texts.clear();
    refusals.insert(refusals.end(), admission.rejected.begin(), admission.rejected.end());
    std::vector<KORVELAcceptedAttachment> accepted = std::move(admission.accepted);
    // The admission has already held the texts to the room left over, so the totals start from
    // existing plus admitted and are not checked again here.
    std::int64_t runningBytes = saturatingAdd(totalBytes(existing), admission.aggregateBytes);
    std::int64_t runningCharacters = saturatingAdd(totalCharacters(existing), admission.aggregateExtractedCharacters);

    // Phase C: PDFs.
    for (const KORVELAttachmentInput* input : inputsOf([](Class kind) { return kind == Class::document; })) {
        const PDFExtractionResult result = AttachmentImportService::extractPDF(*input, allowScannedPDF, probe);
        if (const KORVELRejectedAttachment* refusal = result.failure()) {
            refusals.push_back(*refusal);
            continue;
        }
        const KORVELAcceptedAttachment& record = *result.success();
        // A PDF that does not fit is refused without touching the totals, so a smaller one after
        // it may still fit.
        if (!fitsProvisionalBound(runningBytes, record.byteCount)) {
            refusals.push_back({record.id, record.displayName, Reason::aggregateBytesLimit, std::string(text::pdfAggregateLimit)});
            continue;
        }
        if (!fitsProvisionalBound(runningCharacters, record.extractedCharacterCount)) {
            refusals.push_back({record.id, record.displayName, Reason::extractedCharacterLimit,
                                std::string(extraction_text::extractedTextLimit)});
            continue;
        }
        // Plain addition cannot overflow here, because the checks above have just computed the
        // same sums.
        runningBytes += record.byteCount;
        runningCharacters += record.extractedCharacterCount;
        accepted.push_back(record);
    }

    // Phase D: images, audio and video.
    for (std::size_t i = 0; i < queued.size(); ++i) {
        const Class kind = queued[i].kind;
        // Texts and PDFs have been dealt with by the phases before. The index is kept instead of a
        // filtered list because `kind` is needed again to choose the extraction.
        if (kind == Class::text || kind == Class::document) continue;
        const KORVELAttachmentInput& input = inputs[i];
        // Images are handled without the probe, whereas audio and video are given it.
        const MediaExtractionResult result = kind == Class::image   ? AttachmentImportService::extractImage(input)
                                             : kind == Class::audio ? AttachmentImportService::extractAudio(input, probe)
                                                                    : AttachmentImportService::extractVideo(input, probe);
        if (const KORVELRejectedAttachment* refusal = result.failure()) {
            refusals.push_back(*refusal);
            continue;
        }
        const KORVELAcceptedAttachment& record = *result.success();
        // Bytes alone are checked for media; the character total belongs to texts and PDFs and is
        // not touched here.
        if (!fitsProvisionalBound(runningBytes, record.byteCount)) {
            refusals.push_back({record.id, record.displayName, Reason::aggregateBytesLimit, std::string(text::mediaAggregateLimit)});
            continue;
        }
        runningBytes += record.byteCount;
        accepted.push_back(record);
    }

    // Phase E: a managed copy of each accepted file under its journal record.
    KORVELAttachmentImportResult result;
    // A root given for this call wins over the one the service was made with.
    const std::optional<fs::path> root = applicationSupportOverride ? applicationSupportOverride : storageRoot_;
    result.accepted = attachment_import::writeManagedCopies(std::move(accepted), inputs, sessionID, root, observer, refusals);
    // Taken last, because writing the copies may add refusals.
    result.rejected = std::move(refusals);
    return result;
}

// Runs the whole import on an executor and hands back its result. The parameters are taken by
// value, since a coroutine can outlive the arguments of its caller.
Task<KORVELAttachmentImportResult> StorageRootAttachmentImportService::importFiles(
    std::vector<fs::path> files, UUID sessionID, std::vector<KORVELAcceptedAttachment> existing,
    std::set<KORVELModelInputModality> supportedInputModalities, std::optional<std::string> modelDisplayName, bool allowScannedPDF,
    std::optional<fs::path> applicationSupportOverride) {
    Executor& executor = importOptions_.executor != nullptr ? *importOptions_.executor : applicationBackgroundExecutor();
    struct Inputs {
        std::vector<fs::path> files;
        UUID sessionID;
        std::vector<KORVELAcceptedAttachment> existing;
        std::set<KORVELModelInputModality> modalities;
        std::optional<std::string> modelDisplayName;
        bool allowScannedPDF = false;
        std::optional<fs::path> override;
    };
    // Behind a shared pointer, copying the closure below copies one pointer and not the lists. The
    // closure also holds `this`, so the service must live until the import has ended.
    auto inputs = std::make_shared<const Inputs>(Inputs{std::move(files), sessionID, std::move(existing), std::move(supportedInputModalities),
                                                        std::move(modelDisplayName), allowScannedPDF, std::move(applicationSupportOverride)});
    // The task is made before the await (see verifyManagedCopy).
    Task<KORVELAttachmentImportResult> import = runOn(executor, [this, inputs] {
        try {
            return performImport(inputs->files, inputs->sessionID, inputs->existing, inputs->modalities, inputs->modelDisplayName,
                                 inputs->allowScannedPDF, inputs->override);
        } catch (...) {
            // Nothing above throws on a file's account; should memory run out, every file is refused.
            KORVELAttachmentImportResult failed;
            const std::string description = errorDescription(std::current_exception());
            for (const fs::path& file : inputs->files) {
                // The ids given out during the failed run went with it, so each file gets a new
                // one here.
                failed.rejected.push_back({UUID::random(), lastPathComponent(file.string()), Reason::unreadableContent,
                                           std::string(text::unreadablePrefix) + description});
            }
            return failed;
        }
    });
    co_return co_await std::move(import);
}

}  // namespace korvel
