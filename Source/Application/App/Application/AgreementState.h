#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Application/KORVELConsentDocument.h"

namespace korvel {

// What the first-run agreement shows and allows, without a window: the ticked documents, the age
// confirmation and the document open in the sheet, plus the texts and control names derived from
// a document. Nothing of it is stored: a new agreement starts with nothing ticked and no sheet.
struct AgreementState {
    std::set<std::string> acceptedDocumentIDs;
    bool confirmedMinimumAge = false;
    std::optional<KORVELConsentDocument> presentedDocument;

    bool isDocumentAccepted(const KORVELConsentDocument& document) const;
    // Ticking inserts the identifier, unticking removes it.
    void setDocumentAccepted(const KORVELConsentDocument& document, bool accepted);

    // True once the age is confirmed and every one of `documents` is ticked; identifiers of other
    // documents in the set do not count. The age is looked at first.
    bool allRequirementsConfirmed(const std::vector<KORVELConsentDocument>& documents) const;

    // "KORVEL End User Licence Agreement 1.1": the title, a space and the version.
    static std::string headingText(const KORVELConsentDocument& document);
    // "I have read and accept the " + title + ".".
    static std::string checkboxLabel(const KORVELConsentDocument& document);
    // "View " + title.
    static std::string viewAccessibilityName(const KORVELConsentDocument& document);
    // "first-run-view-" + id.
    static std::string viewIdentifier(const KORVELConsentDocument& document);
    // "first-run-" + id + "-checkbox".
    static std::string checkboxIdentifier(const KORVELConsentDocument& document);
    // "I confirm that I am at least " + the whole number + " years old.".
    static std::string ageConfirmationLabel(int minimumAgeYears);
};

}  // namespace korvel
