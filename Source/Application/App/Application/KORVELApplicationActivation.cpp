/*
 * Sends an activation request to an already running copy over a local socket. The socket path is
 * derived from the storage root, so both processes need the same root and runtime folder to meet.
 * The message size is checked before connecting and the peer's identity before sending; no reply
 * is read.
 */
#include "Application/KORVELApplicationActivation.h"

#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "Application/KORVELApplicationOwnership.h"
#include "KORVELPlatform/IPC/IPCSocket.h"
#include "KORVELPlatform/Logger.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel::KORVELApplicationActivation {

namespace {
const Logger& logger() {
    static const Logger log("ApplicationActivation");
    return log;
}
}  // namespace

std::optional<std::filesystem::path> socketPath(const std::filesystem::path& root) {
    const char* runtimeFolder = std::getenv("XDG_RUNTIME_DIR");
    // An unset, empty or relative value gives no path, and requestActivation then returns false.
    if (runtimeFolder == nullptr || runtimeFolder[0] != '/') return std::nullopt;
    const std::string digest = SHA256::hex(KORVELApplicationOwnership::standardizedRoot(root).string());
    // Cutting the digest to 24 digits keeps the file name at 11 + 24 + 5 = 40 characters however
    // long the root is; Unix socket addresses hold only a short path.
    return std::filesystem::path(runtimeFolder) / "KORVELTessary" / ("activation-" + digest.substr(0, 24) + ".sock");
}

std::string requestMessage(std::string_view bundleIdentifier) {
    std::string message = "activate ";
    message += bundleIdentifier;
    return message;
}

bool requestActivation(const std::filesystem::path& root, pid_t processID, std::string_view bundleIdentifier) {
    const std::string message = requestMessage(bundleIdentifier);
    if (message.size() > maximumMessageBytes) return false;
    const auto path = socketPath(root);
    if (!path) return false;
    try {
        // A listener's pending connections complete in the kernel, so connecting never waits for
        // the owner's event loop.
        FileDescriptor socket = connectToSocket(*path);
        if (peerProcessID(socket.get()) != processID || peerUserID(socket.get()) != ::geteuid()) {
            logger().notice("The activation socket belongs to another process; the running copy was not activated.");
            return false;
        }
        // MSG_NOSIGNAL turns a closed peer into an error result, where SIGPIPE would by default
        // end this process. True means the whole message was queued, not that the owner acted on
        // it.
        const ssize_t sent = ::send(socket.get(), message.data(), message.size(), MSG_NOSIGNAL);
        return sent == static_cast<ssize_t>(message.size());
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace korvel::KORVELApplicationActivation
