#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Sessions/KORVELSession.h"

namespace korvel {

// The documents a Session export writes for people: Markdown, a self-contained HTML page, and
// the plain text the PDF is laid out from. Each is a pure function of the Session, the name of
// its Notebook (none: "None") and the export time; none fails, and any thread may call them.
// Times are written to the millisecond in UTC, identifiers in upper case, and a turn's text is
// its export text, "(empty)" when that is empty.
struct SessionExportRenderers {
    // Ends in exactly one line feed. Values are written as stored: nothing is escaped, and each
    // turn's text sits in a fence longer than any run of backquotes inside it.
    static std::string markdown(const KORVELSession& session, const std::optional<std::string>& projectName, Date exportedAt);
    // One page with its own style sheet and no outside resources; every inserted text is escaped.
    // No line feed after the closing "</html>".
    static std::string html(const KORVELSession& session, const std::optional<std::string>& projectName, Date exportedAt);
    // The title block, then per turn its speaker, state and model line, its text and an empty line.
    static std::string plainText(const KORVELSession& session, const std::optional<std::string>& projectName, Date exportedAt);

    // The text in a Markdown code fence of three backquotes, or more while the text holds the fence.
    static std::string fenced(std::string_view text);
    // "&", "<", ">", the double quote and the apostrophe as entities (ampersands first, so
    // the entities made later are not escaped again).
    static std::string htmlEscaped(std::string_view text);
};

}  // namespace korvel
