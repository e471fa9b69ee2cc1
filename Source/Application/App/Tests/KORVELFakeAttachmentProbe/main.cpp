// A stand-in for the attachment probe that misbehaves as its file name says: tests link it
// under names ending in "-sleep", "-crash", "-flood", "-garbage", "-silent", "-failing",
// "-lingering" or "-tamper". Arguments as the real probe takes them: the kind first.

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KORVELPlatform/Process/FileDescriptor.h"

extern char** environ;

namespace {

using korvel::writeAll;

// A well-formed facts record of each kind.
std::string validFacts(std::string_view kind) {
    if (kind == "pdf") {
        return R"({"opened":true,"encrypted":false,"pageCount":1,"pageTexts":["sealed"],"textLimitExceeded":false})";
    }
    if (kind == "audio") return R"({"sampleRateHz":8000,"channelCount":1,"lengthInFrames":8000})";
    return R"({"hasVideoTrack":true,"pixelWidth":64,"pixelHeight":48,"transformA":1,"transformB":0,"transformC":0,)"
           R"("transformD":1,"nominalFrameRate":25,"durationSeconds":2})";
}

void print(std::string_view text) { writeAll(STDOUT_FILENO, text.data(), text.size()); }

// Whether the bytes on descriptor 3 resist every change: writing, shrinking and growing.
bool inputIsSealed() {
    struct stat status {};
    if (::fstat(3, &status) != 0 || status.st_size < 1) return false;
    const char byte = 'x';
    if (::pwrite(3, &byte, 1, 0) >= 0) return false;
    if (::ftruncate(3, 0) == 0 || ::ftruncate(3, status.st_size + 4096) == 0) return false;
    if (::fallocate(3, 0, 0, status.st_size + 4096) == 0) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view name = argv[0];
    const std::string_view mode = name.substr(name.rfind('-') + 1);
    const std::string_view kind = argc > 1 ? argv[1] : "";
    if (mode == "sleep") {
        std::this_thread::sleep_for(std::chrono::hours(1));
    } else if (mode == "crash") {
        std::raise(SIGSEGV);
    } else if (mode == "flood") {
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 100; ++i) {
            if (writeAll(STDOUT_FILENO, block.data(), block.size()) != 0) return 1;
        }
    } else if (mode == "garbage") {
        print("not a facts record\n");
    } else if (mode == "failing") {
        print(validFacts(kind));
        return 1;
    } else if (mode == "lingering") {
        print(validFacts(kind));
        ::close(STDOUT_FILENO);
        std::this_thread::sleep_for(std::chrono::hours(1));
    } else if (mode == "tamper") {
        const bool environmentEmpty = environ == nullptr || *environ == nullptr;
        if (!inputIsSealed() || !environmentEmpty) return 9;
        print(validFacts(kind));
    }
    // "silent", and whatever is left: nothing written, success.
    return 0;
}
