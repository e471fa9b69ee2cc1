#pragma once

#include <cstdint>
#include <string>

#include "KORVELTokenizers/JinjaSyntax.h"

// Runs a parsed chat template. The interpreter is a sandbox: templates reach only the values
// they are given and a fixed set of filters, tests, methods and functions, cannot change lists
// or dicts, and are stopped by limits on steps, call depth and text size.
namespace korvel::tokenizers::jinja {

struct Limits {
    std::uint64_t maximumSteps;
    int maximumCallDepth;
    std::size_t maximumOutputBytes;
};

// Renders `body` with `globals` as the template's variables. Throws KORVELChatTemplateError.
std::string render(const Body& body, const Object& globals, const Limits& limits);

}  // namespace korvel::tokenizers::jinja
