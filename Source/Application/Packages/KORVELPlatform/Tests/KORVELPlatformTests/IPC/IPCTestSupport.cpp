/*
 * Gives the IPC tests raw sockets in Linux's abstract namespace and hand-built call frames, so a
 * test can act as a peer without IPCConnection. Listener and peer meet by passing the same name to
 * listenAbstract and connectAbstract.
 */
#include "IPC/IPCTestSupport.h"

#include <cstddef>
#include <cstring>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "KORVELPlatform/IPC/IPCFrame.h"

namespace korvel::test {

namespace {
// An abstract name starts with a zero byte and ends where the length says, so the length must not
// cover the unused rest of sun_path. A 10-byte name gives 2 + 1 + 10 = 13. The name has to fit in
// the 107 bytes after the zero.
socklen_t abstractAddress(const std::string& name, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}
}  // namespace

std::string uniqueAbstractName() {
    std::random_device random;
    return "korvel-test-" + std::to_string(::getpid()) + "-" + std::to_string(random());
}

FileDescriptor listenAbstract(const std::string& name) {
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address;
    const socklen_t length = abstractAddress(name, address);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(socket.get(), 16) != 0) {
        throw std::runtime_error("cannot listen on an abstract socket");
    }
    return socket;
}

FileDescriptor connectAbstract(const std::string& name) {
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address;
    const socklen_t length = abstractAddress(name, address);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
        throw std::runtime_error("cannot connect to an abstract socket");
    }
    return socket;
}

std::string rawCallFrame(std::uint64_t callID, const std::string& method, const std::string& arguments) {
    using namespace ipc;
    std::string frame(frameHeaderBytes + callPrefixBytes, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(frame.data());
    // The length leaves out its own four bytes: 1 for the kind, 8 for the call ID, then prefix,
    // method and arguments.
    storeHeader(bytes, static_cast<std::uint32_t>(1 + 8 + callPrefixBytes + method.size() + arguments.size()), FrameKind::call, callID);
    storeU64(bytes + frameHeaderBytes, 0);
    storeU64(bytes + frameHeaderBytes + 8, 0);
    // The method's length is a single byte, so names must stay within 255 bytes.
    bytes[frameHeaderBytes + 16] = static_cast<unsigned char>(method.size());
    return frame + method + arguments;
}

}  // namespace korvel::test
