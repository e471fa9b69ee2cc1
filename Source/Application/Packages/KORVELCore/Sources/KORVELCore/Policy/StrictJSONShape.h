#pragma once

// Generic shape tests the strict policy loaders run on parsed JSON before typed decoding.

#include <initializer_list>
#include <string_view>

#include "KORVELCore/Foundation/JSONReader.h"

namespace korvel::strictJSON {

// An object whose key set is exactly `keys`.
bool hasExactKeys(const JSON& object, std::initializer_list<std::string_view> keys);
// A number that converts exactly to a signed 64-bit integer (an integral float included).
bool isInt64(const JSON& value);
bool isStringArray(const JSON& value);

}  // namespace korvel::strictJSON
