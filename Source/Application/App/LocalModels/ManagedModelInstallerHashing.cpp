#include <coroutine>
#include <stop_token>

#include "KORVELCore/Attachments/KORVELBoundedFileHashSession.h"
#include "KORVELPlatform/Cancellation.h"
#include "LocalModels/ManagedModelInstaller.h"

namespace korvel {

namespace {

// Lets the executor's other jobs run before the hash goes on; always re-posts, so the next chunk
// never runs inside the frames of the previous one.
struct GiveWay {
    Executor& executor;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const { executor.post([handle] { handle.resume(); }); }
    void await_resume() const noexcept {}
};

}  // namespace

Task<std::string> ManagedModelInstaller::hashExistingFile(std::filesystem::path trustedRoot, std::filesystem::path relativePath) {
    const std::stop_token stop = co_await currentStopToken();
    Executor& executor = co_await currentExecutor();
    checkCancellation(stop);
    KORVELBoundedFileHashSession session(trustedRoot, relativePath);
    std::size_t chunks = 0;
    for (;;) {
        checkCancellation(stop);
        if (!session.readNextChunk()) break;
        if (++chunks % hashChunksBetweenYields == 0) {
            GiveWay giveWay{executor};
            co_await giveWay;
        }
    }
    co_return session.finalize();
}

}  // namespace korvel
