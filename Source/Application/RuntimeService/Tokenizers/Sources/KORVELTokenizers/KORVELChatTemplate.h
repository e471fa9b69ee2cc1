#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvel {

// Bounds on one rendering. Templates come with downloaded models, so a hostile or broken one
// must end with an error instead of looping, recursing or filling memory.
struct KORVELChatTemplateLimits {
    std::uint64_t maximumSteps = 2'000'000;             // statements, loop iterations, calls
    int maximumDepth = 64;                              // nested macro calls; syntax nesting
    std::size_t maximumOutputBytes = 32 * 1024 * 1024;  // the output and every string value
};

// A compiled chat template: the Jinja subset model templates use, rendered the way they are
// rendered in practice (trim_blocks and lstrip_blocks on, loop controls, `tojson` without key
// sorting or HTML escaping, `raise_exception`, an immutable sandbox). Compiling refuses syntax
// outside the subset. Immutable after construction; `render` may run on several threads.
class KORVELChatTemplate final {
public:
    // Throws KORVELChatTemplateError (syntax, or recursionLimitExceeded for absurd nesting).
    explicit KORVELChatTemplate(std::string_view source, KORVELChatTemplateLimits limits = {});
    ~KORVELChatTemplate();
    KORVELChatTemplate(KORVELChatTemplate&&) noexcept;
    KORVELChatTemplate& operator=(KORVELChatTemplate&&) noexcept;

    // Renders with the members of `variables` (a JSON object) as the template's variables. Dicts
    // keep the order of the keys given, as templates print them (tool definitions, call
    // arguments); a plain nlohmann::json converts with its keys sorted. Throws
    // KORVELChatTemplateError.
    std::string render(const nlohmann::ordered_json& variables) const;

private:
    struct Compiled;
    std::unique_ptr<const Compiled> compiled_;
    KORVELChatTemplateLimits limits_;
};

}  // namespace korvel
