#pragma once

#include <filesystem>
#include <optional>
#include <sys/types.h>

#include "KORVELPlatform/Process/FileDescriptor.h"

namespace korvel {

// Where the runtime service listens: $XDG_RUNTIME_DIR/KORVELTessary/runtime.sock. Throws IPCError
// (setupFailed) when XDG_RUNTIME_DIR is unset or not an absolute path.
std::filesystem::path runtimeSocketPath();

// Binds and listens on a Unix stream socket at `path`. The folder is created with mode 0700, or,
// when it exists, must be a real folder (not a link) owned by us and is tightened to 0700; the
// socket gets mode 0600. A stale socket left by a dead process is replaced; one that still
// accepts connections, or any other kind of file at the path, is left alone and refused. Throws
// IPCError (setupFailed).
FileDescriptor bindListeningSocket(const std::filesystem::path& path, int backlog = 64);

// Connects a close-on-exec Unix stream socket to `path`. Throws IPCError (setupFailed).
FileDescriptor connectToSocket(const std::filesystem::path& path);

// The listening socket handed over by socket activation: descriptor 3 when LISTEN_FDS is "1" and
// LISTEN_PID is this process's id. It is made close-on-exec and the three LISTEN_ variables are
// removed, so that children do not take it for theirs. Nothing when the variables do not apply;
// throws IPCError (setupFailed) when they do but descriptor 3 is not a listening stream socket.
// Call it once, at start-up, before other threads read the environment.
std::optional<FileDescriptor> inheritedListeningSocket();

// The user id of the process at the other end of a connected Unix socket.
std::optional<uid_t> peerUserID(int socket);

// The process id of the other end of a connected Unix socket: for a connection we made, the
// process that listens (as it was when it called listen).
std::optional<pid_t> peerProcessID(int socket);

}  // namespace korvel
