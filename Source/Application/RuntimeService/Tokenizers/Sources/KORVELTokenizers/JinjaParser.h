#pragma once

#include <string_view>

#include "KORVELTokenizers/JinjaSyntax.h"

namespace korvel::tokenizers::jinja {

// Parses a template into its statement list. Throws KORVELChatTemplateError (syntax) for
// anything outside the supported subset — unknown filters and tests included, so a template is
// refused when it is loaded rather than halfway through a conversation — and for nesting deeper
// than `maximumDepth`.
Body parseTemplate(std::string_view source, int maximumDepth);

// The filters and tests the interpreter implements; the parser checks names against them.
bool isKnownFilter(std::string_view name);
bool isKnownTest(std::string_view name);

}  // namespace korvel::tokenizers::jinja
