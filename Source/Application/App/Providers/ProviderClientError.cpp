/*
 * Turns an error into readable text: `invalid` uses the message it was made with, `http` chooses
 * by status, and the other cases have fixed sentences.
 */
#include "Providers/ProviderClientError.h"

namespace korvel {

std::string ProviderClientError::description() const {
    switch (case_) {
        case Case::invalid: return message_;
        case Case::http:
            // Four statuses get advice of their own; any other is named by number, so 500 reads
            // "The provider returned HTTP 500."
            switch (status_) {
                case 401: return "Authentication was rejected. Check the credential and authentication method.";
                case 403: return "The provider denied access. Check account and model permissions.";
                case 404: return "The endpoint or model was not found. Check the API base URL; models can also be added manually.";
                case 429: return "The provider reported a rate or account limit. Check its dashboard before retrying.";
                default:
                    return "The provider returned HTTP " + std::to_string(status_) + ". No automatic generation retry was sent.";
            }
        case Case::invalidResponse:
            return "The provider returned an unsupported or malformed text response. No tools or remote actions were executed.";
        case Case::interrupted: return "The provider stream ended without a completion marker. Partial output was preserved.";
        case Case::limit: return "The provider request or response exceeded Tessary's bounded request or response limits.";
    }
    // Every case returns above, so this serves only a value outside the enum. Leaving out a
    // `default` lets compilers warn when a new case has no text.
    return message_;
}

}  // namespace korvel
