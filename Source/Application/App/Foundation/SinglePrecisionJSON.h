#pragma once

#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// A 32-bit float as a JSON number: written with the shortest decimal text that reads back as the
// same float (0.1f is 0.1, not 0.10000000149011612; 1.0f is 1), so stored settings stay readable. Throws
// EncodingError for a value that is not finite.
JSON singlePrecisionJSON(float value);
// A JSON number narrowed to a float; magnitudes beyond the float range become infinite, which
// the range checks of the records refuse. Throws DecodingError (typeMismatch) for a non-number.
float singlePrecisionFromJSON(const JSON& json);

}  // namespace korvel
