/*
 * Drives LineReader with input cut at arbitrary places and compares the lines that come out. The
 * helper feed() appends one chunk, then drains the reader until it reports an incomplete line, as
 * a real caller would. The later tests set a cap on the line length and check that an overlong
 * line is reported and can be skipped.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KORVELPlatform/Process/LineReader.h"

using namespace korvel;

namespace {
// Feeds chunks one by one, collecting lines after each; "!" marks an over-limit report.
std::vector<std::string> feed(LineReader& reader, const std::vector<std::string>& chunks, bool skipOverlong) {
    std::vector<std::string> seen;
    for (const auto& chunk : chunks) {
        reader.append(chunk);
        // One chunk can complete several lines, so next() is called until nothing complete is
        // left.
        for (;;) {
            const auto next = reader.next();
            if (next.status == LineReader::Status::incomplete) break;
            if (next.status == LineReader::Status::overLimit) {
                seen.push_back("!");
                // Without a skip, next() would report the same overlong line forever.
                if (!skipOverlong) return seen;
                reader.skipOverlongLine();
                continue;
            }
            seen.emplace_back(next.line);
        }
    }
    return seen;
}
}  // namespace

TEST(LineReader, CutsChunksIntoLines) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        std::size_t pending;
    };
    // Pending bytes are those after the last line feed: "three" leaves 5, "\nw" leaves 1. An empty
    // line is still a line, and a carriage return stays part of its line.
    const Case cases[] = {
        {{"A", "\n", "B", "C\n"}, {"A", "BC"}, 0},
        {{"no line feed"}, {}, 12},
        {{"one\ntwo\n\nthree"}, {"one", "two", "", }, 5},
        {{"cr stays\r\n"}, {"cr stays\r"}, 0},
        {{"x", "y", "z", "\nw"}, {"xyz"}, 1},
    };
    for (const auto& c : cases) {
        LineReader reader;
        EXPECT_EQ(feed(reader, c.chunks, false), c.lines) << c.chunks.front();
        EXPECT_EQ(reader.pendingBytes(), c.pending) << c.chunks.front();
    }
}

TEST(LineReader, ReportsALineOverTheCapAndLetsTheCallerSkipIt) {
    struct Case {
        std::vector<std::string> chunks;
        bool skip;
        std::vector<std::string> lines;
    };
    // With a cap of 5, "12345" passes and "123456" does not; the line feed is not counted. In the
    // third case the cap is passed at "456", before any line feed arrived, and "789" is dropped
    // silently as part of the same line, so only one "!" appears.
    const Case cases[] = {
        {{"12345\n"}, false, {"12345"}},
        {{"123456\nok\n"}, false, {"!"}},
        {{"123", "456", "789", "\nok\n"}, true, {"!", "ok"}},
        {{"first\n1234567890", "12", "\nafter\n"}, true, {"first", "!", "after"}},
        {{"123456\nok\n12345678\nend\n"}, true, {"!", "ok", "!", "end"}},
    };
    for (const auto& c : cases) {
        LineReader reader(5);
        EXPECT_EQ(feed(reader, c.chunks, c.skip), c.lines) << c.chunks.front();
    }
}

TEST(LineReader, OverLimitRepeatsUntilTheCallerDecides) {
    LineReader reader(4);
    reader.append("toolong");
    EXPECT_EQ(reader.next().status, LineReader::Status::overLimit);
    // The arrival of the line feed does not clear the report; only skipOverlongLine() does, and it
    // then drops everything up to that line feed.
    reader.append("\nnext\n");
    EXPECT_EQ(reader.next().status, LineReader::Status::overLimit);
    reader.skipOverlongLine();
    const auto next = reader.next();
    ASSERT_EQ(next.status, LineReader::Status::line);
    EXPECT_EQ(next.line, "next");
}
