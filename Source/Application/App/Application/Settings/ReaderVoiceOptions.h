#pragma once

#include <string>
#include <vector>

#include "Reader/ReaderVoice.h"
#include "Reader/ReaderVoiceCatalog.h"

namespace korvel {

// One entry of a voice picker: the identifier it selects and the text it shows.
struct ReaderVoiceOption {
    std::string identifier;
    std::string title;

    friend bool operator==(const ReaderVoiceOption&, const ReaderVoiceOption&) = default;
};

// The voices of one quality under their heading ("Premium", "Enhanced", "Standard").
struct ReaderVoiceOptionGroup {
    std::string title;
    std::vector<ReaderVoiceOption> options;

    friend bool operator==(const ReaderVoiceOptionGroup&, const ReaderVoiceOptionGroup&) = default;
};

// "<name> — <language>".
std::string readerVoiceOptionTitle(const ReaderVoice& voice);

// The installed voices as the Reader's pickers list them: premium, enhanced and standard in that
// order, a quality without voices left out, each group in catalogue order.
std::vector<ReaderVoiceOptionGroup> readerVoiceOptionGroups(const ReaderVoiceCatalog& catalog);

}  // namespace korvel
