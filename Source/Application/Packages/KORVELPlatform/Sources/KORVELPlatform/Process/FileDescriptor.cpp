/*
 * Carries the descriptor ownership and the blocking I/O helpers of this library. The helpers take
 * plain descriptor numbers and never close them. Each I/O loop repeats a call that a signal
 * interrupted (EINTR) and reports other failures through its return value, without exceptions for
 * system errors.
 */
#include "KORVELPlatform/Process/FileDescriptor.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <poll.h>
#include <unistd.h>

namespace korvel {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

// `fd` must not be the descriptor already held, because the old one is closed before the new one
// is stored.
void FileDescriptor::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// A failure can come after part of the bytes went out, and the result does not say how many.
int writeAll(int fd, const void* bytes, std::size_t count) {
    const char* cursor = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t written = ::write(fd, cursor, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        cursor += written;
        count -= static_cast<std::size_t>(written);
    }
    return 0;
}

long readSome(int fd, std::string& into, std::size_t maximum) {
    const std::size_t oldSize = into.size();
    // Grows the string first so that read fills it in place, then cuts it back: 10 bytes held and
    // 5 read leave 15. At the end or on an error the old size returns.
    into.resize(oldSize + maximum);
    for (;;) {
        const ssize_t count = ::read(fd, into.data() + oldSize, maximum);
        if (count < 0 && errno == EINTR) continue;
        into.resize(oldSize + (count > 0 ? static_cast<std::size_t>(count) : 0));
        return count < 0 ? -errno : static_cast<long>(count);
    }
}

bool waitReadable(int fd, int timeoutMilliseconds) {
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
        const int result = ::poll(&entry, 1, timeoutMilliseconds);
        if (result < 0 && errno == EINTR) continue;
        // poll reports a hang-up or an error without being asked, so a closed pipe counts as
        // readable too. False covers both a timeout and a failed poll.
        return result > 0;
    }
}

void ignoreBrokenPipeSignal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, nullptr);
    });
}

}  // namespace korvel
