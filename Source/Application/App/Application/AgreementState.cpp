/*
 * Keeps the ticks of the first-run agreement as a set of document identifiers and builds the texts
 * and control names from a document. Ticking and testing both go by the identifier alone, so a
 * tick still counts for a document whose title or version differs.
 */
#include "Application/AgreementState.h"

#include <algorithm>

namespace korvel {

bool AgreementState::isDocumentAccepted(const KORVELConsentDocument& document) const {
    return acceptedDocumentIDs.contains(document.id);
}

void AgreementState::setDocumentAccepted(const KORVELConsentDocument& document, bool accepted) {
    if (accepted) {
        // Being a set, it keeps one entry however often a document is ticked, and a single untick
        // removes it.
        acceptedDocumentIDs.insert(document.id);
    } else {
        acceptedDocumentIDs.erase(document.id);
    }
}

bool AgreementState::allRequirementsConfirmed(const std::vector<KORVELConsentDocument>& documents) const {
    if (!confirmedMinimumAge) return false;
    // An empty list passes here, since all_of is true for no elements. With "a" and "b" required
    // and only "a" ticked, the answer is false.
    return std::all_of(documents.begin(), documents.end(), [&](const auto& document) { return isDocumentAccepted(document); });
}

std::string AgreementState::headingText(const KORVELConsentDocument& document) { return document.title + " " + document.version; }

std::string AgreementState::checkboxLabel(const KORVELConsentDocument& document) {
    return "I have read and accept the " + document.title + ".";
}

std::string AgreementState::viewAccessibilityName(const KORVELConsentDocument& document) { return "View " + document.title; }

std::string AgreementState::viewIdentifier(const KORVELConsentDocument& document) { return "first-run-view-" + document.id; }

std::string AgreementState::checkboxIdentifier(const KORVELConsentDocument& document) {
    return "first-run-" + document.id + "-checkbox";
}

std::string AgreementState::ageConfirmationLabel(int minimumAgeYears) {
    // A whole number without grouping: ages never reach a thousand.
    return "I confirm that I am at least " + std::to_string(minimumAgeYears) + " years old.";
}

}  // namespace korvel
