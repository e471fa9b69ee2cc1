/*
 * Turns inotify events below two voice folders into calls of one callback. The constructor sets
 * the watches and starts a thread that sleeps in poll on two descriptors, the inotify queue and an
 * eventfd used only to end it. Events are read in batches, and each batch gives at most one
 * callback. After construction the thread alone touches the watches and the rescan flag, so no
 * lock is needed.
 */
#include "KORVELSpeech/EspeakDataWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <system_error>
#include <thread>

namespace korvel::speech {
namespace {

// IN_CLOSE_WRITE reports a file once its writer is done, not at each write. IN_ONLYDIR is no
// event; it makes adding a watch fail for anything but a folder.
constexpr std::uint32_t watchedEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_ONLYDIR;

}  // namespace

struct EspeakDataWatcher::State {
    int inotify = -1;
    int wake = -1;
    std::function<void()> changed;
    std::thread thread;

    // inotify does not watch subfolders by itself, so each one gets its own watch. The watch is
    // added before the folder is listed; a subfolder made in between is then listed or reported.
    // Linked folders are skipped, which also keeps a link to a parent from causing endless
    // recursion.
    void watchTree(const std::filesystem::path& folder) {
        std::error_code error;
        if (!std::filesystem::is_directory(folder, error)) return;
        if (inotify_add_watch(inotify, folder.c_str(), watchedEvents) < 0) return;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (it->is_directory(error) && !it->is_symlink(error)) watchTree(it->path());
        }
    }

    void run() {
        std::array<pollfd, 2> fds{pollfd{inotify, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
        // The buffer is read through inotify_event pointers, so it needs their alignment.
        alignas(inotify_event) std::array<char, 4096> buffer{};
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            const ssize_t length = read(inotify, buffer.data(), buffer.size());
            // The descriptor is non-blocking; a read that finds nothing returns -1 and the loop
            // goes back to poll.
            if (length <= 0) continue;
            bool relevant = false;
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
                // Events vary in size: the fixed header is followed by `len` bytes of name,
                // padding included.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                // Sent when a watch ends, for example after its folder was deleted; the deletion
                // has its own event.
                if (event->mask & IN_IGNORED) continue;
                relevant = true;
                // A new subfolder may hold voices too.
                if ((event->mask & (IN_CREATE | IN_MOVED_TO)) && (event->mask & IN_ISDIR) && event->len > 0) {
                    // inotify names the folder only by its parent's watch; rescanning the top
                    // folders adds the new one (existing watches are kept as they are).
                    rescan = true;
                }
            }
            // Done once after the batch, however many folders it announced, and before the
            // callback, so that new folders are already watched when it runs.
            if (rescan) {
                rescan = false;
                for (const auto& folder : roots) watchTree(folder);
            }
            if (relevant) changed();
        }
    }

    std::vector<std::filesystem::path> roots;
    bool rescan = false;
};

EspeakDataWatcher::EspeakDataWatcher(const std::filesystem::path& dataFolder, std::function<void()> changed)
    : state_(std::make_unique<State>()) {
    state_->changed = std::move(changed);
    state_->inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    state_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without both descriptors no thread is started; the object then exists but reports nothing.
    if (state_->inotify < 0 || state_->wake < 0) return;
    state_->roots = {dataFolder / "lang", dataFolder / "voices"};
    for (const auto& folder : state_->roots) state_->watchTree(folder);
    // The raw pointer stays valid because the destructor joins the thread before the state is
    // freed.
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

// Wakes the thread, joins it and only then closes the descriptors, since poll may be using them
// until the join. It must not run from inside the callback, as the thread cannot join itself.
EspeakDataWatcher::~EspeakDataWatcher() {
    if (state_->thread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(state_->wake, &one, sizeof one);
        state_->thread.join();
    }
    if (state_->inotify >= 0) close(state_->inotify);
    if (state_->wake >= 0) close(state_->wake);
}

}  // namespace korvel::speech
