#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "KORVELCore/WorkerProtocol/SessionWorkerProtocol.h"

namespace korvel {

// Writes whole lines of the worker protocol to one output, from any thread: records are encoded
// before the lock is taken, and the lock is held only while one line goes out, so lines from
// concurrent requests never interleave. A record that cannot be encoded writes nothing.
class SessionWorkerLineWriter final {
public:
    // Delivers one complete line (text and LF); false when the output is gone.
    using Output = std::function<bool(std::string_view line)>;

    explicit SessionWorkerLineWriter(Output output) : output_(std::move(output)) {}

    // Writes to a pipe or file: each line with one write(2), so a line shorter than PIPE_BUF
    // reaches a reader whole (the launcher reads the `ready` line with a single read). Longer
    // lines continue with further writes under the same lock. The descriptor must outlive the
    // writer.
    static SessionWorkerLineWriter forDescriptor(int fd);

    template <class Record>
    bool write(const Record& record) {
        const auto line = sessionWorkerLine(record);
        return line && writeLine(*line);
    }

    // `line` ends with its LF.
    bool writeLine(std::string_view line);

private:
    Output output_;
    std::mutex mutex_;
};

}  // namespace korvel
