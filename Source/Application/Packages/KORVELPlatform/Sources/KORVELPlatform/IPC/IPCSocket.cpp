/*
 * Creates, connects and adopts Unix stream sockets and asks the kernel who is at the other end of
 * one. Binding goes through the helpers in a fixed order: the address is built, the folder made
 * private, a dead socket file cleared away, and then the new socket is bound, restricted and set
 * listening. Setup failures are thrown as IPCError with the kind setupFailed and a readable
 * sentence, while the two peer lookups answer with nothing instead. The adopted socket depends on
 * process-wide environment variables, which are consumed on the way.
 */
#include "KORVELPlatform/IPC/IPCSocket.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "KORVELPlatform/IPC/IPCError.h"

namespace korvel {

namespace {

IPCError setupError(std::string description) { return IPCError(IPCErrorKind::setupFailed, std::move(description)); }

std::string reason(int errorNumber) { return std::strerror(errorNumber); }

std::string inQuotes(const std::filesystem::path& path) { return "“" + path.string() + "”"; }

// The text must leave room for its terminating NUL: with Linux's 108-byte sun_path, 107 bytes fit
// and 108 are refused. An empty path is refused too, since an empty name has its own meaning in a
// Unix address.
sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.empty() || text.size() >= sizeof(address.sun_path)) {
        throw setupError("The socket path " + inQuotes(path) + " is too long for a Unix socket.");
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

FileDescriptor newSocket() {
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) throw setupError("A Unix socket could not be created: " + reason(errno) + ".");
    return socket;
}

// Gives back 0 or the errno instead of throwing, because the callers read it differently: for
// removeStaleSocket ECONNREFUSED is the answer that lets it go on, for connectToSocket it is a
// failure.
int connectTo(int socket, const sockaddr_un& address) {
    for (;;) {
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// Makes only the last folder of the path; a missing parent fails with ENOENT. EEXIST is let
// through because the checks below decide whether what exists is acceptable.
void prepareFolder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw setupError("The folder " + inQuotes(folder) + " could not be created: " + reason(errno) + ".");
    }
    // Opened without following links, then checked and tightened through the descriptor, so a
    // link swapped in between cannot redirect the change.
    FileDescriptor handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!handle.valid()) {
        throw setupError("The folder " + inQuotes(folder) + " could not be opened: " + reason(errno) + ".");
    }
    struct stat info {};
    if (::fstat(handle.get(), &info) != 0 || info.st_uid != ::geteuid()) {
        throw setupError("The folder " + inQuotes(folder) + " belongs to another user.");
    }
    // Compares the nine permission bits exactly, so 0755 is narrowed and 0500 is widened, both to
    // 0700.
    if ((info.st_mode & 0777) != 0700 && ::fchmod(handle.get(), 0700) != 0) {
        throw setupError("The folder " + inQuotes(folder) + " could not be made private: " + reason(errno) + ".");
    }
}

// Returns with the path free or throws. lstat looks at the entry itself, so a symbolic link is
// refused even when it leads to a socket.
void removeStaleSocket(const std::filesystem::path& path, const sockaddr_un& address) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return;
    if (!S_ISSOCK(info.st_mode)) {
        throw setupError("Something other than a socket is in the way at " + inQuotes(path) + ".");
    }
    FileDescriptor probe = newSocket();
    const int result = connectTo(probe.get(), address);
    if (result == 0) throw setupError("Another process is already listening at " + inQuotes(path) + ".");
    // Only a refused connection shows that nobody listens behind the file. Any other error, such
    // as EACCES, leaves that open, so the file is kept.
    if (result != ECONNREFUSED) {
        throw setupError("The existing socket at " + inQuotes(path) + " could not be checked: " + reason(result) + ".");
    }
    ::unlink(path.c_str());
}

}  // namespace

std::filesystem::path runtimeSocketPath() {
    const char* runtimeFolder = std::getenv("XDG_RUNTIME_DIR");
    // The first-character test covers an empty value as well, whose first character is the NUL.
    if (runtimeFolder == nullptr || runtimeFolder[0] != '/') {
        throw setupError("XDG_RUNTIME_DIR is not set to an absolute path, so the runtime socket has no place.");
    }
    return std::filesystem::path(runtimeFolder) / "KORVELTessary" / "runtime.sock";
}

FileDescriptor bindListeningSocket(const std::filesystem::path& path, int backlog) {
    // Built before anything touches the disk, so a path that does not fit leaves no folder behind.
    const sockaddr_un address = addressOf(path);
    prepareFolder(path.parent_path());
    removeStaleSocket(path, address);
    FileDescriptor socket = newSocket();
    // bind creates the socket file and fails when the name exists, which is why the stale one had
    // to go first.
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw setupError("The socket " + inQuotes(path) + " could not be bound: " + reason(errno) + ".");
    }
    // The private folder already keeps others out while the mode is still the umask's.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(socket.get(), backlog) != 0) {
        // Kept now because unlink may overwrite errno before the message is built.
        const int errorNumber = errno;
        ::unlink(path.c_str());
        throw setupError("The socket " + inQuotes(path) + " could not be set up: " + reason(errorNumber) + ".");
    }
    return socket;
}

FileDescriptor connectToSocket(const std::filesystem::path& path) {
    const sockaddr_un address = addressOf(path);
    FileDescriptor socket = newSocket();
    if (const int result = connectTo(socket.get(), address); result != 0) {
        throw setupError("Could not connect to " + inQuotes(path) + ": " + reason(result) + ".");
    }
    return socket;
}

std::optional<FileDescriptor> inheritedListeningSocket() {
    constexpr int firstInheritedDescriptor = 3;
    const char* count = std::getenv("LISTEN_FDS");
    const char* owner = std::getenv("LISTEN_PID");
    // Any count other than exactly "1" is treated as no activation, not as an error.
    if (count == nullptr || owner == nullptr || std::strcmp(count, "1") != 0) return std::nullopt;
    long pid = 0;
    const char* ownerEnd = owner + std::strlen(owner);
    const auto parsed = std::from_chars(owner, ownerEnd, pid);
    // The whole text must be the number: "123x" stops parsing before the end and is turned down.
    if (parsed.ec != std::errc() || parsed.ptr != ownerEnd || pid != ::getpid()) return std::nullopt;
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDNAMES");

    const int fd = firstInheritedDescriptor;
    int listening = 0;
    int type = 0;
    int domain = 0;
    socklen_t size = sizeof(int);
    // getsockopt writes the length back through `size`, so it is set again before each further
    // call. The chain stops at the first failed question.
    const bool usable = ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening == 1 &&
                        (size = sizeof(int), ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0) && type == SOCK_STREAM &&
                        (size = sizeof(int), ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0) && domain == AF_UNIX;
    // The variables are already gone here, so a second call returns nothing instead of throwing
    // again.
    if (!usable) throw setupError("The inherited descriptor 3 is not a listening Unix stream socket.");
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return FileDescriptor(fd);
}

std::optional<uid_t> peerUserID(int socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // The structure starts zeroed and user id 0 is root, so a failed or short answer must not be
    // read as an id.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
        return std::nullopt;
    }
    return credentials.uid;
}

std::optional<pid_t> peerProcessID(int socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // The kernel reports 0 for a peer that has no id in our process namespace, so that counts as
    // unknown.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials ||
        credentials.pid <= 0) {
        return std::nullopt;
    }
    return credentials.pid;
}

}  // namespace korvel
