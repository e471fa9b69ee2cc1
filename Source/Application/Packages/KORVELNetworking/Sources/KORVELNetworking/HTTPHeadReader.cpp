/*
 * Builds a response head line by line and reports after each line whether the head goes on, has
 * ended or must be refused. The byte count runs on across interim heads, while the head itself is
 * replaced at each status line.
 */
#include "KORVELNetworking/HTTPHeadReader.h"

#include <algorithm>
#include <string>

namespace korvel {

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

HTTPHeadReader::Step HTTPHeadReader::add(std::string_view line) {
    // Counted before the line break is stripped, so blank lines add to the total too.
    bytes_ += line.size();
    if (bytes_ > maximumBytes_) return Step::tooLarge;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {
        // Drops the fields of an earlier interim head, which must not mix with those of the final
        // one.
        head_ = HTTPResponseHead();
        const auto space = line.find(' ');
        // In "HTTP/1.1 204 No Content" the space is at index 8, so the code is taken from index 9
        // as "204".
        const auto code = space == std::string_view::npos ? std::string_view() : line.substr(space + 1, 3);
        if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) return Step::malformed;
        head_.statusCode = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
        return Step::partial;
    }
    if (line.empty()) return head_.statusCode >= 100 && head_.statusCode < 200 ? Step::interim : Step::complete;
    if (line.front() == ' ' || line.front() == '\t') {
        // A folded continuation of the previous field.
        if (!head_.headerFields.empty()) {
            head_.headerFields.back().value += " ";
            head_.headerFields.back().value += trimmed(line);
        }
        return Step::partial;
    }
    const auto colon = line.find(':');
    // A line with no colon, or with an empty name before it, is skipped without failing the head.
    if (colon != std::string_view::npos && colon != 0) {
        head_.headerFields.push_back({std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1)))});
    }
    return Step::partial;
}

}  // namespace korvel
