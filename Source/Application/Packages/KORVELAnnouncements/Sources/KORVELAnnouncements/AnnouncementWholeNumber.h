#pragma once

#include <cstdint>
#include <optional>

#include "KORVELCore/Foundation/JSONReader.h"

namespace korvel {

// The feed's whole numbers: a JSON integer that fits a signed 64-bit integer, or a number written
// with a fraction or an exponent whose value is whole and in [-2^63, 2^63) ("1.0" and "1e0" are
// 1). True and false are never numbers. None for anything else.
std::optional<std::int64_t> announcementWholeNumber(const JSON& value);

}  // namespace korvel
