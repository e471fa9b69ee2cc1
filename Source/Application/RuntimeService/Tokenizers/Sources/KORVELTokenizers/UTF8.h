#pragma once

#include "KORVELPlatform/UTF8.h"

// The tokenizer stages use the shared UTF-8 helpers under their own namespace.
namespace korvel::tokenizers {

using utf8::appendUTF8;
using utf8::endsWithIncompleteSequence;
using utf8::incompleteTailLength;
using utf8::isWhitespace;
using utf8::lossyUTF8;
using utf8::previousScalarStart;
using utf8::replacementCharacter;
using utf8::scalarAt;
using utf8::scalarWithLength;
using utf8::validSequenceLength;

}  // namespace korvel::tokenizers
