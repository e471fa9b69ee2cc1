#include "KORVELTestSupport/TestProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <memory>
#include <string>

#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel::test {
namespace {
std::unique_ptr<TemporaryFolder>& processFolder() {
    static std::unique_ptr<TemporaryFolder> folder;
    return folder;
}
}  // namespace

const std::filesystem::path& processTestFolder() { return processFolder()->path(); }

void prepareTestProcess(int* argc, char** argv) {
    auto& folder = processFolder();
    folder = std::make_unique<TemporaryFolder>();
    const auto root = folder->path();
    for (const char* name : {"storage", "config", "runtime"}) {
        std::filesystem::create_directories(root / name);
    }
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    ::setenv("KORVEL_STORAGE_ROOT", (root / "storage").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "storage").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    // No test reaches (or starts) a user's sound server: sound goes to the private server a test
    // fixture started, or to a socket that does not exist.
    const char* soundServer = std::getenv("KORVEL_TEST_PULSE_SERVER");
    const std::string missingSoundServer = "unix:" + (root / "runtime" / "no-sound-server").string();
    ::setenv("PULSE_SERVER", soundServer ? soundServer : missingSoundServer.c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    std::setlocale(LC_ALL, "C");
    ::testing::InitGoogleMock(argc, argv);
}

void finishTestProcess() { processFolder().reset(); }

}  // namespace korvel::test

// Under the leak checker: fontconfig, which PDF page rendering and Qt's text layout load, keeps a
// cache of its own for the life of the process and never frees it; Qt's PDF view leaves its
// scroller's gesture recogniser and the PDF library's loader state behind in the same way.
// Nothing of ours is suppressed.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:QScroller::grabGesture\n"
           "leak:libQt6Pdf.so\n";
}
