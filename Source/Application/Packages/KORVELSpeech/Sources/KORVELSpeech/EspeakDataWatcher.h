#pragma once

#include <filesystem>
#include <functional>
#include <memory>

namespace korvel::speech {

// Watches the voice folders of an espeak data folder (`lang/` and `voices/`, with their
// subfolders) through inotify and calls `changed` on its own thread when a file there is created,
// removed, moved or written. Missing folders are simply not watched. The callback never runs
// after the destructor returned.
class EspeakDataWatcher final {
public:
    EspeakDataWatcher(const std::filesystem::path& dataFolder, std::function<void()> changed);
    ~EspeakDataWatcher();
    EspeakDataWatcher(const EspeakDataWatcher&) = delete;
    EspeakDataWatcher& operator=(const EspeakDataWatcher&) = delete;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace korvel::speech
