#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Application/Workspace/SessionModelAuditRecord.h"

namespace korvel {

// A link of the model details: what it reads, the address it opens and its identifier.
struct SessionModelLink {
    std::string title;
    std::string url;
    std::string identifier;

    friend bool operator==(const SessionModelLink&, const SessionModelLink&) = default;
};

// The catalogue facts of one model identity, line by line. Names, licences and addresses are the
// catalogue's own text, shown as plain text.
struct SessionModelCatalogueBlock {
    std::string displayName;
    std::string publisherLine;   // "Third-party model · Publisher: …"
    std::string repositoryLine;  // "Repository: …"
    std::string revisionLine;    // "Immutable revision: …"
    std::string licenceLine;     // "Licence: …"
    std::string commercialUse;
    std::optional<SessionModelLink> modelPage;  // none when the address is not a valid URL
    std::vector<SessionModelLink> termsLinks;   // entries without a valid URL left out

    friend bool operator==(const SessionModelCatalogueBlock&, const SessionModelCatalogueBlock&) = default;
};

// One model identity that served saved requests of the Session.
struct SessionModelRow {
    std::string identifier;  // "session-model-<model id>-<revision>"
    std::optional<SessionModelCatalogueBlock> metadata;
    // Without metadata: "<model id> @ <revision>" and the unavailability note.
    std::string identity;
    std::string unavailableNote;
    std::string requestCount;  // "1 saved request", "3 saved requests"

    friend bool operator==(const SessionModelRow&, const SessionModelRow&) = default;
};

// The collapsible list of the model identities a Session used. Plain value; any thread.
struct SessionModelDetails {
    static constexpr std::string_view identifier = "session-model-details";
    static constexpr std::string_view unavailableMetadataNote =
        "Third-party metadata is unavailable for this exact saved model revision.";

    std::string title;  // "Models used in this Session (<count>)"
    std::string note;
    std::vector<SessionModelRow> rows;

    // None for an empty list. The model page is "https://" + `hubHost` + "/" + the repository.
    static std::optional<SessionModelDetails> make(const std::vector<SessionModelAuditRecord>& records, std::string_view hubHost);

    friend bool operator==(const SessionModelDetails&, const SessionModelDetails&) = default;
};

// "<count> saved request", with an "s" unless the count is 1.
std::string savedRequestCountText(std::int64_t count);

// Whether `text` is an absolute address with a host that a link can open.
bool isOpenableURL(std::string_view text);

}  // namespace korvel
