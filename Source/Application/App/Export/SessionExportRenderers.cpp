/*
 * Turns one session into Markdown, an HTML page or plain text, each built in memory and returned
 * as a string. All three draw speaker names, turn texts, states and times from the same small
 * helpers, so a change there shows in every format. Markdown and plain text collect entries and
 * join them with line feeds at the end, while the HTML page is appended piece by piece and escapes
 * stored text as it goes. No state is kept between calls.
 */
#include "Export/SessionExportRenderers.h"

#include <vector>

#include "KORVELCore/Foundation/DateMilliseconds.h"
#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

namespace {

// Affects the user's label alone; the companion names are in capitals either way.
enum class LabelCase { title, upper };

// The role is tested first, so the companion matters only for turns that are not the user's. A
// session with no companion set falls back to korvel, whose case leaves the switch for the return
// below it.
std::string speakerLabel(const KORVELSession& session, const KORVELTurn& turn, LabelCase labelCase) {
    if (turn.role == KORVELTurnRole::user) return labelCase == LabelCase::title ? "You" : "YOU";
    switch (session.companionCharacter.value_or(KORVELCompanionCharacter::korvel)) {
        case KORVELCompanionCharacter::tarin: return "TARIN";
        case KORVELCompanionCharacter::oska: return "NYLA";
        case KORVELCompanionCharacter::korvel: break;
    }
    return "KORVEL";
}

// Only an absent name becomes "None"; a name that is present but empty is written as it is.
std::string notebookText(const std::optional<std::string>& projectName) { return projectName.value_or("None"); }

std::string turnText(const KORVELTurn& turn) {
    std::string text = turn.exportText();
    return text.empty() ? std::string("(empty)") : text;
}

std::string stateName(KORVELTurnState state) { return std::string(rawValue(state)); }

std::string utc(Date date) { return iso8601WithMilliseconds(date); }

std::string backquoted(std::string_view text) { return "`" + std::string(text) + "`"; }

// Line feeds go between entries, not after the last. A caller that wants the document to end in
// one adds an empty last entry: "a", "b" and "" give "a\nb\n". An entry may itself span several
// lines, as a fenced turn does.
std::string joinedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

// Written on four lines, in this order; the page references nothing outside itself.
constexpr std::string_view styleSheet =
    "body { font-family: -apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif; margin: 40px; background: #f5f6f8; color: #18202a; }\n"
    "main { max-width: 980px; margin: auto; } .turn { background: white; border: 1px solid #d8dee6; border-radius: 14px; padding: 18px; margin: 16px 0; }\n"
    ".turn.user { background: #edf5ff; } header { display: flex; justify-content: space-between; gap: 16px; } .meta { font-size: 12px; color: #667085; margin-top: 5px; }\n"
    "pre { white-space: pre-wrap; overflow-wrap: anywhere; font: 13px/1.45 ui-monospace, SFMono-Regular, Menlo, monospace; }\n";

}  // namespace

std::string SessionExportRenderers::fenced(std::string_view text) {
    // Grows by one backquote until the text no longer contains the fence. A text with a run of
    // four is found to hold three, then four, but not five, so the fence has five and nothing
    // inside can close it early.
    std::string fence = "```";
    while (text.find(fence) != std::string_view::npos) fence += '`';
    std::string result;
    // The exact final length: the text, two fences and two line feeds. "hi" needs 2 + 6 + 2 = 10
    // bytes.
    result.reserve(text.size() + 2 * fence.size() + 2);
    result += fence;
    result += '\n';
    result += text;
    // Puts the closing fence on its own line even when the text does not end in a line feed. A
    // text that does end in one shows an empty line before the fence.
    result += '\n';
    result += fence;
    return result;
}

std::string SessionExportRenderers::htmlEscaped(std::string_view text) {
    std::string escaped;
    // A lower bound, exact when nothing needs escaping; each entity makes the string longer than
    // its source.
    escaped.reserve(text.size());
    // One pass gives what the five replacements in turn give: only the original characters are
    // ever replaced, never those of an entity already written.
    for (const char c : text) {
        // "a<b & c" becomes "a&lt;b &amp; c". The characters replaced are all ASCII, so the bytes
        // of a multi-byte UTF-8 character take the default branch and stay together.
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&#39;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::string SessionExportRenderers::markdown(const KORVELSession& session, const std::optional<std::string>& projectName,
                                             Date exportedAt) {
    std::vector<std::string> lines{
        "# " + session.title,
        "",
        "- Session ID: " + backquoted(session.id.uuidString()),
        "- Notebook: " + notebookText(projectName),
        "- Created: " + utc(session.createdAt),
        "- Updated: " + utc(session.updatedAt),
        "- Exported: " + utc(exportedAt),
        "",
    };
    // Without turns the document is just the title block, whose empty last entry supplies the
    // final line feed.
    for (const KORVELTurn& turn : session.turns) {
        lines.push_back("## " + speakerLabel(session, turn, LabelCase::title));
        lines.emplace_back();
        lines.push_back("- Turn ID: " + backquoted(turn.id.uuidString()));
        lines.push_back("- Request ID: " + backquoted(turn.requestID.uuidString()));
        lines.push_back("- State: " + stateName(turn.state));
        lines.push_back("- Model: " + backquoted(turn.modelID));
        lines.push_back("- Revision: " + backquoted(turn.modelRevision));
        lines.push_back("- Created: " + utc(turn.createdAt));
        // The line is left out, not written empty, for a turn without a completion time.
        if (turn.completedAt) lines.push_back("- Completed: " + utc(*turn.completedAt));
        lines.emplace_back();
        lines.push_back(fenced(turnText(turn)));
        // This empty entry separates the turn from the next heading and, after the last turn, ends
        // the document with its line feed.
        lines.emplace_back();
    }
    return joinedLines(lines);
}

std::string SessionExportRenderers::html(const KORVELSession& session, const std::optional<std::string>& projectName,
                                         Date exportedAt) {
    // Escaped once here because it is inserted twice, in the title element and in the heading.
    const std::string title = htmlEscaped(session.title);
    std::string page;
    page += "<!doctype html>\n";
    page += "<html lang=\"en\"><head><meta charset=\"utf-8\">\n";
    page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    page += "<title>" + title + " — KORVEL Session Export</title>\n";
    page += "<style>\n";
    page += styleSheet;
    page += "</style></head><body><main>\n";
    page += "<h1>" + title + "</h1>\n";
    page += "<p>Exported " + htmlEscaped(utc(exportedAt)) + " · " + std::to_string(session.turns.size()) +
            " turns · Notebook: " + htmlEscaped(notebookText(projectName)) + "</p>\n";
    // Carries no line feed, just as the last section carries none: the closing piece begins with
    // one and serves both cases.
    if (session.turns.empty()) page += "<p>No turns recorded.</p>";
    for (std::size_t i = 0; i < session.turns.size(); ++i) {
        const KORVELTurn& turn = session.turns[i];
        // Written before each section but the first, so the separators fall between sections.
        if (i > 0) page += '\n';
        // Any role other than user gets the assistant class; the style sheet gives a separate
        // background to user turns only.
        page += turn.role == KORVELTurnRole::user ? "<section class=\"turn user\">\n" : "<section class=\"turn assistant\">\n";
        // The speaker label goes in unescaped because speakerLabel returns only fixed words
        // without markup characters. State and model are escaped.
        page += "  <header><strong>" + speakerLabel(session, turn, LabelCase::title) + "</strong><span>" +
                htmlEscaped(stateName(turn.state)) + " · " + htmlEscaped(turn.modelID) + "</span></header>\n";
        page += "  <div class=\"meta\">" + htmlEscaped(utc(turn.createdAt)) + " · request " + turn.requestID.uuidString() + "</div>\n";
        // The pre element keeps the line breaks of the turn's text, so they need no conversion to
        // markup.
        page += "  <pre>" + htmlEscaped(turnText(turn)) + "</pre>\n";
        page += "</section>";
    }
    page += "\n</main></body></html>";
    return page;
}

std::string SessionExportRenderers::plainText(const KORVELSession& session, const std::optional<std::string>& projectName,
                                              Date exportedAt) {
    std::vector<std::string> lines{
        session.title,
        "Session ID: " + session.id.uuidString(),
        "Notebook: " + notebookText(projectName),
        "Exported: " + utc(exportedAt),
        "",
    };
    for (const KORVELTurn& turn : session.turns) {
        // Speaker, state and model share one line, as in "YOU", then the state, then the model,
        // set apart by middle dots.
        lines.push_back(speakerLabel(session, turn, LabelCase::upper) + " · " + stateName(turn.state) + " · " + turn.modelID);
        lines.push_back(turnText(turn));
        // Leaves an empty line before the next turn; after the last one it becomes the single line
        // feed that ends the text.
        lines.emplace_back();
    }
    return joinedLines(lines);
}

}  // namespace korvel
