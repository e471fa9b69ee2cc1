/*
 * Parses the template once at construction and keeps the tree behind a pointer; each rendering
 * then converts the caller's JSON into interpreter values and runs that tree under the stored
 * limits.
 */
#include "KORVELTokenizers/KORVELChatTemplate.h"

#include "KORVELTokenizers/JinjaInterpreter.h"
#include "KORVELTokenizers/JinjaParser.h"
#include "KORVELTokenizers/KORVELChatTemplateError.h"

namespace korvel {

struct KORVELChatTemplate::Compiled {
    tokenizers::jinja::Body body;
};

// The parser gets four times the macro depth as its own nesting bound, so the default of 64 allows
// 256.
KORVELChatTemplate::KORVELChatTemplate(std::string_view source, KORVELChatTemplateLimits limits)
    : compiled_(std::make_unique<const Compiled>(Compiled{tokenizers::jinja::parseTemplate(source, limits.maximumDepth * 4)})),
      limits_(limits) {}

KORVELChatTemplate::~KORVELChatTemplate() = default;
KORVELChatTemplate::KORVELChatTemplate(KORVELChatTemplate&&) noexcept = default;
KORVELChatTemplate& KORVELChatTemplate::operator=(KORVELChatTemplate&&) noexcept = default;

std::string KORVELChatTemplate::render(const nlohmann::ordered_json& variables) const {
    if (!variables.is_object()) {
        throw KORVELChatTemplateError(KORVELChatTemplateError::Kind::render, "the template variables are not an object");
    }
    // Must stay alive through the call below, since objectValue() returns a reference into it.
    const tokenizers::jinja::Value globals = tokenizers::jinja::fromJSON(variables);
    const tokenizers::jinja::Limits limits{limits_.maximumSteps, limits_.maximumDepth, limits_.maximumOutputBytes};
    return tokenizers::jinja::render(compiled_->body, globals.objectValue(), limits);
}

}  // namespace korvel
