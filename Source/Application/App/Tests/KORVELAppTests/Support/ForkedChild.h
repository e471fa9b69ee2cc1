#pragma once

// Crash tests: a forked child runs a scenario until the moment the test wants it killed, says so
// through a pipe and waits there; the parent kills it with SIGKILL and reaps it, then looks at
// what the child left on disk.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace korvel::test {

// The child's end of the pipe.
class ChildReport {
public:
    explicit ChildReport(int fd) : fd_(fd) {}
    int fd() const { return fd_; }
    // Writes `what` to the parent and blocks until the parent's SIGKILL.
    [[noreturn]] void reachedAndWait(std::string_view what = "x") const {
        (void)!::write(fd_, what.data(), what.size());
        for (;;) ::pause();
    }

private:
    int fd_;
};

class ForkedChild {
public:
    // Forks and runs `scenario` in the child, which ends with status 3 when the scenario returns
    // or throws. A child that failed to start is seen as one that never reports.
    explicit ForkedChild(const std::function<void(const ChildReport&)>& scenario) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            try {
                scenario(ChildReport(fds[1]));
            } catch (...) {
            }
            ::_exit(3);
        }
        ::close(fds[1]);
        if (pid_ < 0) {
            ::close(fds[0]);
            return;
        }
        reader_ = fds[0];
    }
    ~ForkedChild() {
        if (pid_ > 0) killAndReap();
        if (reader_ >= 0) ::close(reader_);
    }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    bool started() const { return pid_ > 0; }

    // Waits up to `wait` for the child's first report and returns up to `bytes` of it; empty when
    // the child ended or stayed silent.
    std::string waitForReport(std::chrono::milliseconds wait = std::chrono::seconds(20), std::size_t bytes = 1) {
        if (reader_ < 0) return {};
        pollfd readable{reader_, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(wait.count())) != 1) return {};
        std::string heard(bytes, '\0');
        const ssize_t count = ::read(reader_, heard.data(), heard.size());
        heard.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
        return heard;
    }

    // Kills the child and reaps it; true when it ended by that signal (and not before it).
    bool killAndReap() {
        if (pid_ <= 0) return false;
        ::kill(pid_, SIGKILL);
        return endedBySignal();
    }

    // Reaps a child that ends by itself; true when a signal ended it.
    bool endedBySignal() {
        if (pid_ <= 0) return false;
        int status = 0;
        const pid_t reaped = ::waitpid(pid_, &status, 0);
        pid_ = 0;
        return reaped > 0 && WIFSIGNALED(status);
    }

private:
    pid_t pid_ = -1;
    int reader_ = -1;
};

}  // namespace korvel::test
