#include "Companion/CompanionModelChoice.h"

#include <unicode/uchar.h>

#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

CompanionModelChoice CompanionModelChoice::local(std::string id, std::string revision) {
    CompanionModelChoice choice;
    choice.kind = Kind::local;
    choice.id = std::move(id);
    choice.revision = std::move(revision);
    return choice;
}

CompanionModelChoice CompanionModelChoice::provider(UUID connectionID, std::string modelID) {
    CompanionModelChoice choice;
    choice.kind = Kind::provider;
    choice.connectionID = connectionID;
    choice.modelID = std::move(modelID);
    return choice;
}

bool CompanionModelChoice::validIdentifier(std::string_view text) {
    if (unicode::trimmingWhitespace(text).empty()) return false;
    if (text.size() > 512) return false;
    std::size_t offset = 0;
    while (offset < text.size()) {
        const int category = unicode::generalCategory(unicode::decodeNext(text, offset));
        if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) return false;
    }
    return true;
}

bool CompanionModelChoice::isValid() const {
    if (kind == Kind::local) return validIdentifier(id) && validIdentifier(revision);
    return validIdentifier(modelID);
}

bool operator==(const CompanionModelChoice& a, const CompanionModelChoice& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == CompanionModelChoice::Kind::local) return a.id == b.id && a.revision == b.revision;
    return a.connectionID == b.connectionID && a.modelID == b.modelID;
}

}  // namespace korvel
