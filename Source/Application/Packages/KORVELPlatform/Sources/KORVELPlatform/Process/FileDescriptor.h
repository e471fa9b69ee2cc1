#pragma once

#include <string>
#include <utility>

namespace korvel {

// Owns one file descriptor and closes it when it goes away. Move-only.
class FileDescriptor final {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Writes every byte, retrying after interruptions and short writes. Returns 0 or the errno of the
// failure (EPIPE when the reader is gone; the write never raises SIGPIPE once
// `ignoreBrokenPipeSignal` ran).
int writeAll(int fd, const void* bytes, std::size_t count);

// Reads what is available, blocking until at least one byte or the end arrives, and appends it to
// `into`. Returns the number of bytes read (0 at the end) or -errno.
long readSome(int fd, std::string& into, std::size_t maximum = 65536);

// Waits up to `timeoutMilliseconds` (-1: forever) for `fd` to become readable or reach its end.
bool waitReadable(int fd, int timeoutMilliseconds);

// Sets SIGPIPE to ignored for the whole process, once: a peer that goes away then shows up as
// EPIPE from the write instead of killing the process. Children are spawned with the default
// disposition back in place.
void ignoreBrokenPipeSignal();

}  // namespace korvel
