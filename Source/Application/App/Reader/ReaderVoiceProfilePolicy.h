#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Reader/ReaderVoiceProfile.h"

namespace korvel {

// The rules every stored voice profile keeps. Pure checks; each throws the first
// ReaderVoiceProfileError it finds. Characters are user-perceived characters; a control
// character is one of general category Cc or Cf.
namespace ReaderVoiceProfilePolicy {

// The name trimmed of white space and line breaks; invalidName when that is empty, longer than
// 80 characters or holds a control character.
std::string validatedName(std::string_view name);
// One profile: its name already in its validated form (invalidName), a voice identifier of 1 to
// 512 characters without control characters (invalidVoiceIdentifier), then a finite rate in
// 0.1…1.0, pitch in 0.5…2.0 and volume in 0…1.0 (invalidPlaybackValues).
void validate(const ReaderVoiceProfile& profile);
// A collection: no two profiles share an `id` (duplicateIdentifier, tested over the whole list
// first); then each profile in order, and no name equal, in lower case, to an earlier one
// (duplicateName). The empty list is valid.
void validate(const std::vector<ReaderVoiceProfile>& profiles);

}  // namespace ReaderVoiceProfilePolicy

}  // namespace korvel
