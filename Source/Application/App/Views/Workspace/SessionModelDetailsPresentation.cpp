/*
 * Converts the audit records of a Session into plain display values, with all wording, link
 * filtering and identifiers settled before a widget is involved. make() walks the records in their
 * given order and builds one row for each, using catalogueBlock() when metadata exists and a short
 * identity with a note when it does not. The results compare by value, so equal input gives equal
 * details.
 */
#include "Views/Workspace/SessionModelDetailsPresentation.h"

#include <QString>
#include <QUrl>

namespace korvel {

namespace {

SessionModelCatalogueBlock catalogueBlock(const LocalModelAuditMetadata& metadata, const SessionModelAuditRecord& record,
                                          std::string_view hubHost) {
    SessionModelCatalogueBlock block;
    block.displayName = metadata.displayName;
    block.publisherLine = "Third-party model \u00B7 Publisher: " + metadata.publisher;
    block.repositoryLine = "Repository: " + metadata.repository;
    block.revisionLine = "Immutable revision: " + metadata.revision;
    block.licenceLine = "Licence: " + metadata.licence;
    block.commercialUse = metadata.commercialUse;
    const std::string page = "https://" + std::string(hubHost) + "/" + metadata.repository;
    // An empty hubHost would give an address without a host, which fails this check, and modelPage
    // stays empty.
    if (isOpenableURL(page)) {
        block.modelPage = SessionModelLink{"View model page on Hugging Face", page, "session-model-page-" + record.modelID};
    }
    // With three links of which the second is not openable, the identifiers end in "-0" and "-2".
    // Numbering only the links that are kept would rename the third one.
    for (std::size_t position = 0; position < metadata.termsLinks.size(); ++position) {
        const CuratedModelTermsLink& link = metadata.termsLinks[position];
        // A dropped entry keeps the positions of the others: identifiers name list positions.
        if (!isOpenableURL(link.url)) continue;
        block.termsLinks.push_back(
            SessionModelLink{link.label, link.url, "session-model-terms-" + record.modelID + "-" + std::to_string(position)});
    }
    return block;
}

}  // namespace

std::string savedRequestCountText(std::int64_t count) {
    // Just the exact count 1 is singular, so 0 reads "0 saved requests".
    return std::to_string(count) + " saved request" + (count == 1 ? "" : "s");
}

bool isOpenableURL(std::string_view text) {
    // The size is passed because a string_view need not end in a null character. Strict mode
    // rejects malformed text instead of repairing it. "example/terms" fails as relative, and
    // "mailto:someone" fails for lack of a host.
    const QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QUrl::StrictMode);
    return url.isValid() && !url.isRelative() && !url.host().isEmpty();
}

std::optional<SessionModelDetails> SessionModelDetails::make(const std::vector<SessionModelAuditRecord>& records,
                                                             std::string_view hubHost) {
    // No value, as opposed to an empty list, is what tells the view to hide itself.
    if (records.empty()) return std::nullopt;
    SessionModelDetails details;
    details.title = "Models used in this Session (" + std::to_string(records.size()) + ")";
    details.note =
        "Every listed identity comes from an immutable saved request. These are third-party models; KORVEL compatibility work is "
        "not an endorsement.";
    for (const SessionModelAuditRecord& record : records) {
        SessionModelRow row;
        row.identifier = "session-model-" + record.modelID + "-" + record.revision;
        // A row fills either metadata or the identity and note, never both; the unused fields stay
        // empty and readers choose by testing metadata.
        if (record.metadata) {
            row.metadata = catalogueBlock(*record.metadata, record, hubHost);
        } else {
            row.identity = record.modelID + " @ " + record.revision;
            row.unavailableNote = std::string(unavailableMetadataNote);
        }
        row.requestCount = savedRequestCountText(record.requestCount);
        details.rows.push_back(std::move(row));
    }
    return details;
}

}  // namespace korvel
