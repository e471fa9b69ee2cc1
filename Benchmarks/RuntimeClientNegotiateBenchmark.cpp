// `negotiate` round trips per second through RuntimeClient against the runtime service, next to
// raw IPC calls of the same payload to the same service in the same run; the client should keep
// at least half the raw rate. The service is the runtime executable beside the application (or
// the program given as the first argument), started by socket activation like the application
// does it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "KORVELBuildPaths.h"
#include "KORVELCore/Runtime/RuntimeCommand.h"
#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELCore/WorkerProtocol/KORVELRuntimeXPCMethods.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/IPC/IPCSocket.h"
#include "Runtime/RuntimeClient.h"

using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int roundTrips = 5000;
constexpr double limitRatio = 0.5;

double perSecond(int count, Clock::duration elapsed) {
    return count / std::chrono::duration<double>(elapsed).count();
}

// One caller awaiting its handshakes one after the other, as the workspace model does.
Task<void> negotiateRepeatedly(RuntimeClient& client, int count) {
    for (int i = 0; i < count; ++i) co_await client.negotiate();
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path program = argc > 1 ? argv[1] : std::filesystem::path(KORVEL_PROGRAMS_DIR) / "KORVELTessaryVIVErodoro";
    std::string folderPattern = (std::filesystem::temp_directory_path() / "korvel-negotiate-bench-XXXXXX").string();
    const std::filesystem::path folder = ::mkdtemp(folderPattern.data());
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);

    ThreadPool pool(4);
    RuntimeClient::Options options;
    options.launcher = std::make_shared<RuntimeExecutableLauncher>(program);
    options.deadlines = &pool;
    options.work = &pool;
    auto client = RuntimeClient::make(std::move(options));
    try {
        start(pool, client->negotiate()).wait();
    } catch (const std::exception& error) {
        std::printf("RuntimeClientNegotiate: the service did not negotiate (%s); nothing measured.\n", error.what());
        std::filesystem::remove_all(folder);
        return 0;
    }

    RuntimeCommand command;
    command.protocolVersion = RuntimeContract::protocolVersion;
    command.requestID = UUID::random();
    command.kind = RuntimeCommandKind::negotiate;
    const std::string payload = toJSON(command).dump();
    auto raw = IPCConnection::connect(runtimeSocketPath(), pool);

    // Alternating rounds, best of each, so that a busy machine slows both sides alike.
    double clientRate = 0;
    double rawRate = 0;
    for (int round = 0; round < 3; ++round) {
        const auto clientStart = Clock::now();
        start(pool, negotiateRepeatedly(*client, roundTrips)).wait();
        clientRate = std::max(clientRate, perSecond(roundTrips, Clock::now() - clientStart));

        const auto rawStart = Clock::now();
        for (int i = 0; i < roundTrips; ++i) raw->call(KORVELRuntimeXPCMethod::send, payload).wait();
        rawRate = std::max(rawRate, perSecond(roundTrips, Clock::now() - rawStart));
    }

    std::printf("RuntimeClientNegotiate: client %.0f/s, raw IPC %.0f/s, ratio %.2f (limit %.2f)\n", clientRate, rawRate,
                clientRate / rawRate, limitRatio);
    raw.reset();
    client.reset();
    std::filesystem::remove_all(folder);
    return 0;
}
