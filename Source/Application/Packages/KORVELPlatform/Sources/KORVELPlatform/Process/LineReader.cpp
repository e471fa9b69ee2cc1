/*
 * Keeps incoming bytes in one buffer and hands out views into it, with two offsets marking where
 * the current line starts and how far the search for its LF has come. An overlong line latches
 * `overLimit_`; `skipOverlongLine` trades that for `skipping_`, which later `next` calls work off
 * until the LF turns up.
 */
#include "KORVELPlatform/Process/LineReader.h"

namespace korvel {

void LineReader::append(std::string_view bytes) {
    // Drop the bytes already handed out; only worth a move once they are half the buffer.
    if (start_ > 0 && start_ * 2 >= buffer_.size()) {
        buffer_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
    }
    buffer_.append(bytes);
}

LineReader::Next LineReader::next() {
    if (skipping_) {
        const std::size_t end = buffer_.find('\n', scanned_);
        if (end == std::string::npos) {
            // Nothing of a dropped line is needed, so skipping a huge one does not grow the
            // buffer.
            buffer_.clear();
            start_ = scanned_ = 0;
            return {Status::incomplete, {}};
        }
        start_ = scanned_ = end + 1;
        skipping_ = false;
    }
    if (overLimit_) return {Status::overLimit, {}};
    const std::size_t end = buffer_.find('\n', scanned_);
    if (end == std::string::npos) {
        scanned_ = buffer_.size();
        if (pendingBytes() > maximumLineBytes_) {
            overLimit_ = true;
            return {Status::overLimit, {}};
        }
        return {Status::incomplete, {}};
    }
    if (end - start_ > maximumLineBytes_) {
        overLimit_ = true;
        // Stops on the LF itself, so a later skip finds it at once: with a cap of 4, "abcdef\n"
        // gives 6 here, and the skip then moves `start_` to 7.
        scanned_ = end;
        return {Status::overLimit, {}};
    }
    const std::string_view line(buffer_.data() + start_, end - start_);
    start_ = scanned_ = end + 1;
    return {Status::line, line};
}

void LineReader::skipOverlongLine() {
    if (!overLimit_) return;
    overLimit_ = false;
    skipping_ = true;
}

}  // namespace korvel
