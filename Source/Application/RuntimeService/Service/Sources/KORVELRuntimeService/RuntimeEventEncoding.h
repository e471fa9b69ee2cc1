#pragma once

#include <string>

#include "KORVELCore/Runtime/RuntimeEvent.h"

namespace korvel::runtime {

// The bytes of one event as the runtime sends it: its keys in declaration order, absent optionals
// left out, dates as seconds since 2001. Throws EncodingError for a figure that is not finite or
// text that is not UTF-8.
std::string encodeRuntimeEvent(const RuntimeEvent& event);

// A JSON value as a log line shows it; throws EncodingError for text that is not UTF-8.
std::string encodeLogJSON(const JSON& value);
std::string encodeLogJSON(const OrderedJSON& value);

}  // namespace korvel::runtime
