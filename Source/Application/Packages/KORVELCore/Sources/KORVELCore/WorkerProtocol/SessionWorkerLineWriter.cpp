/*
 * Sends finished lines to an output function under a lock, and builds such a function for a file
 * descriptor.
 */
#include "KORVELCore/WorkerProtocol/SessionWorkerLineWriter.h"

#include <cerrno>
#include <unistd.h>

#include "KORVELPlatform/Process/FileDescriptor.h"

namespace korvel {

SessionWorkerLineWriter SessionWorkerLineWriter::forDescriptor(int fd) {
    return SessionWorkerLineWriter([fd](std::string_view line) {
        ssize_t written;
        // A signal may interrupt the write before any byte went out, so it is simply repeated.
        do {
            written = ::write(fd, line.data(), line.size());
        } while (written < 0 && errno == EINTR);
        if (written < 0) return false;
        const auto done = static_cast<std::size_t>(written);
        // If 4 of 10 bytes were taken, the remaining 6 are sent from offset 4.
        return done == line.size() || writeAll(fd, line.data() + done, line.size() - done) == 0;
    });
}

bool SessionWorkerLineWriter::writeLine(std::string_view line) {
    std::lock_guard lock(mutex_);
    return output_(line);
}

}  // namespace korvel
