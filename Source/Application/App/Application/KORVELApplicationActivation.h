#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace korvel {

// How a copy that was refused the data folder brings the copy that owns it to the front. The
// owner listens on a socket in $XDG_RUNTIME_DIR/KORVELTessary/ whose name comes from the storage
// root, so owners of different roots never hear each other; a request is the one short message
// below, sent by a process of the same user, and carries nothing else.
namespace KORVELApplicationActivation {

// The listener reads no more than this from one connection.
inline constexpr std::size_t maximumMessageBytes = 64;

// "activate " and the identifier of the copy that asks; an owner answers only its own identifier.
std::string requestMessage(std::string_view bundleIdentifier);

// "$XDG_RUNTIME_DIR/KORVELTessary/activation-<the first 24 digits of the root's SHA-256>.sock";
// none when XDG_RUNTIME_DIR is unset or not absolute. `root` is taken as
// KORVELApplicationOwnership::standardizedRoot gives it.
std::optional<std::filesystem::path> socketPath(const std::filesystem::path& root);

// Sends the request to the owner of `root` if the process listening there is `processID` and
// belongs to this user. Returns whether it was sent; never blocks on a listener that does not
// accept.
bool requestActivation(const std::filesystem::path& root, pid_t processID, std::string_view bundleIdentifier);

}  // namespace KORVELApplicationActivation

}  // namespace korvel
