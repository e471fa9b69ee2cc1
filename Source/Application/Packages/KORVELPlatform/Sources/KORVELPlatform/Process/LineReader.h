#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace korvel {

// Cuts a byte stream into lines ended by LF (0x0A). The LF is not part of the line; a CR before it
// stays. Each `append` costs time in proportion to the new bytes only: a long line arriving in
// many small chunks is never rescanned from its start.
//
// With a cap, a line longer than `maximumLineBytes` is reported as `overLimit` as soon as that
// many bytes are pending without an LF (or when a complete line is too long). The reader then
// stays put and `overLimit` repeats until the caller
// decides: give up on the source, or `skipOverlongLine` to drop that line through its LF and read
// on. (Bytes appended meanwhile are kept, so a caller that neither gives up nor skips keeps
// growing the buffer.)
//
// Not thread-safe. A returned line stays valid until the next `append` or `next`.
class LineReader final {
public:
    static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

    explicit LineReader(std::size_t maximumLineBytes = unlimited) : maximumLineBytes_(maximumLineBytes) {}

    void append(std::string_view bytes);

    enum class Status { line, incomplete, overLimit };
    struct Next {
        Status status;
        std::string_view line;  // for Status::line
    };
    Next next();

    void skipOverlongLine();

    // Bytes received and not yet returned as lines.
    std::size_t pendingBytes() const { return buffer_.size() - start_; }

private:
    std::string buffer_;
    std::size_t start_ = 0;    // first byte of the current line
    std::size_t scanned_ = 0;  // bytes before this hold no LF of the current line
    std::size_t maximumLineBytes_;
    bool overLimit_ = false;
    bool skipping_ = false;
};

}  // namespace korvel
