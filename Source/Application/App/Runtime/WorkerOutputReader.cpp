/*
 * Waits in poll on two descriptors, the worker's output and a private pipe, so that a thread
 * blocked without a time limit can still be ended. The constructor makes the pipe before it starts
 * the thread, because run uses it at once. Chunks are passed on until the output ends or stop
 * writes to the pipe.
 */
#include "Runtime/WorkerOutputReader.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <unistd.h>

namespace korvel {

WorkerOutputReader::WorkerOutputReader(std::shared_ptr<ChildProcess> process, std::function<void(std::string)> onBytes,
                                       std::function<void()> onEnd)
    : process_(std::move(process)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    wakeRead_.reset(fds[0]);
    wakeWrite_.reset(fds[1]);
    thread_ = std::thread([this, onBytes = std::move(onBytes), onEnd = std::move(onEnd)]() mutable {
        run(std::move(onBytes), std::move(onEnd));
    });
}

WorkerOutputReader::~WorkerOutputReader() { stop(); }

void WorkerOutputReader::stop() {
    // A second call, such as the destructor's after an explicit stop, finds no joinable thread and
    // does nothing.
    if (!thread_.joinable()) return;
    const char wake = 1;
    while (::write(wakeWrite_.get(), &wake, 1) < 0 && errno == EINTR) {}
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void WorkerOutputReader::run(std::function<void(std::string)> onBytes, std::function<void()> onEnd) {
    const int output = process_->standardOutput();
    pollfd entries[2] = {{output, POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    for (;;) {
        entries[0].revents = entries[1].revents = 0;
        const int ready = ::poll(entries, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // The pipe is looked at before the output, so a stop wins over bytes already waiting and
        // leaves without calling onEnd.
        if (ready < 0 || entries[1].revents != 0) return;
        if (entries[0].revents == 0) continue;
        std::string bytes;
        const long count = readSome(output, bytes);
        if (count < 0 && count == -EAGAIN) continue;
        // Zero is the end of file; a negative count other than -EAGAIN is a read error, and both
        // are reported as the end.
        if (count <= 0) {
            onEnd();
            return;
        }
        onBytes(std::move(bytes));
    }
}

}  // namespace korvel
