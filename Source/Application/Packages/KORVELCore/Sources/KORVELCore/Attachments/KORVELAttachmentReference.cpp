/*
 * Turns an accepted attachment into the record of how it was sent, and gives that record equality,
 * JSON coding and a hash. The hash draws only on fields that equality compares, which keeps the
 * two consistent. A field added to the record has to be carried through the copy, the comparison
 * and both JSON functions, or it is silently lost in one of them.
 */
#include "KORVELCore/Attachments/KORVELAttachmentReference.h"

#include "KORVELCore/Foundation/RecordHashing.h"
#include "KORVELCore/Foundation/RecordTextComparison.h"
#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

// The extracted text and the declared MIME type are not carried over; the content hash stands for
// the bytes. Counts become present optionals even when zero, so 0 characters stays distinct from
// an unknown count. The reason stays empty.
KORVELAttachmentReference KORVELAttachmentReference::transmittedReference(const KORVELAcceptedAttachment& attachment) {
    KORVELAttachmentReference reference;
    reference.id = attachment.id;
    reference.displayName = attachment.displayName;
    reference.format = attachment.format;
    reference.byteCount = attachment.byteCount;
    reference.extractedCharacterCount = attachment.extractedCharacterCount;
    reference.pageCount = attachment.pageCount;
    reference.searchablePageCount = attachment.searchablePageCount;
    reference.pagesWithoutSearchableText = attachment.pagesWithoutSearchableText;
    reference.mediaMetadata = attachment.mediaMetadata;
    reference.contentSHA256 = attachment.contentSHA256;
    reference.transmissionState = transmitted;
    return reference;
}

bool operator==(const KORVELAttachmentReference& a, const KORVELAttachmentReference& b) {
    // Two spellings of one name, such as a precomposed accented letter and the letter plus a
    // combining accent, count as equal. A plain byte comparison here would break that and the
    // match with the hash.
    return a.id == b.id && unicode::canonicallyEqual(a.displayName, b.displayName) && a.format == b.format &&
           a.byteCount == b.byteCount && a.extractedCharacterCount == b.extractedCharacterCount && a.pageCount == b.pageCount &&
           a.searchablePageCount == b.searchablePageCount && a.pagesWithoutSearchableText == b.pagesWithoutSearchableText &&
           a.mediaMetadata == b.mediaMetadata && sameText(a.contentSHA256, b.contentSHA256) &&
           unicode::canonicallyEqual(a.transmissionState, b.transmissionState) && sameText(a.reason, b.reason);
}

// Keys written with field here are the ones fromJSON reads as required, so the two lists must
// change together.
JSON toJSON(const KORVELAttachmentReference& reference) {
    return JSONObjectWriter()
        .field("id", reference.id)
        .field("displayName", reference.displayName)
        .optional("format", reference.format)
        .optional("byteCount", reference.byteCount)
        .optional("extractedCharacterCount", reference.extractedCharacterCount)
        .optional("pageCount", reference.pageCount)
        .optional("searchablePageCount", reference.searchablePageCount)
        .optional("pagesWithoutSearchableText", reference.pagesWithoutSearchableText)
        .optional("mediaMetadata", reference.mediaMetadata)
        .optional("contentSHA256", reference.contentSHA256)
        .field("transmissionState", reference.transmissionState)
        .optional("reason", reference.reason)
        .take();
}

void fromJSON(const JSON& json, KORVELAttachmentReference& out) {
    const JSONObjectReader reader(json);
    KORVELAttachmentReference reference;
    reader.required("id", reference.id);
    reader.required("displayName", reference.displayName);
    reader.optional("format", reference.format);
    reader.optional("byteCount", reference.byteCount);
    reader.optional("extractedCharacterCount", reference.extractedCharacterCount);
    reader.optional("pageCount", reference.pageCount);
    reader.optional("searchablePageCount", reference.searchablePageCount);
    reader.optional("pagesWithoutSearchableText", reference.pagesWithoutSearchableText);
    reader.optional("mediaMetadata", reference.mediaMetadata);
    reader.optional("contentSHA256", reference.contentSHA256);
    reader.required("transmissionState", reference.transmissionState);
    reader.optional("reason", reference.reason);
    // Assigned only after the reads, so if one of them throws, the caller's object keeps its old
    // value.
    out = std::move(reference);
}

}  // namespace korvel

std::size_t std::hash<korvel::KORVELAttachmentReference>::operator()(const korvel::KORVELAttachmentReference& r) const {
    using namespace korvel;
    std::size_t seed = hashOf(r.id);
    // Uses textHash because names that are equal but differ in bytes must give the same hash.
    seed = hashCombine(seed, textHash(r.displayName));
    seed = hashCombine(seed, hashValues(r.format, r.byteCount, r.extractedCharacterCount, r.pageCount, r.searchablePageCount));
    // The added 1 separates an absent list (0) from an empty one (1); a list of two pages
    // contributes 3.
    seed = hashCombine(seed, r.pagesWithoutSearchableText ? r.pagesWithoutSearchableText->size() + 1 : 0);
    if (r.pagesWithoutSearchableText) {
        // Pages go in by list order, which is also how the vectors compare.
        for (const auto page : *r.pagesWithoutSearchableText) seed = hashCombine(seed, hashOf(page));
    }
    seed = hashCombine(seed, textHash(r.contentSHA256));
    seed = hashCombine(seed, textHash(r.transmissionState));
    return hashCombine(seed, textHash(r.reason));
}
