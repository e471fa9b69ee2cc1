// The feed publisher's signing program, also used by the tests; never installed with the
// application.
//
//   generate-key --key-id <id> --private-key <pem> --public-key-file <json>
//   sign --private-key <pem> --key-id <id> <in.json> <out.json>
//   verify --public-key-file <json> <feed.json>
//
// Exit 0 on success, 1 when the feed or key is refused (the reason on standard error, or
// "verified" / the verification error on standard output for verify), 2 for a usage error.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "KORVELAnnouncementSigning/AnnouncementSigningKey.h"
#include "KORVELAnnouncements/AnnouncementDecodingError.h"
#include "KORVELAnnouncements/AnnouncementTrustedKey.h"
#include "KORVELAnnouncements/AnnouncementVerificationError.h"
#include "KORVELAnnouncements/AnnouncementVerifier.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/RegularFile.h"

namespace {

using namespace korvel;

// The limit readInput passes for each key or feed it reads: 16 * 1024 * 1024 is 16,777,216 bytes.
constexpr std::size_t maximumInputBytes = 16 * 1024 * 1024;

// Options are keyed with their leading dashes, as in "--key-id"; positional arguments keep their
// command-line order, by which sign tells its input from its output.
struct Arguments {
    std::map<std::string, std::string> options;
    std::vector<std::string> positional;
};

// Starts at index 2, past the program and command names. Each option in `known` is required and
// takes the next argument as its value, even one that starts with dashes; a repeated option keeps
// its last value. For sign, "--key-id k1 --private-key p.pem in.json out.json" gives two options
// and the positionals in.json and out.json. Returns nullopt for a usage error.
std::optional<Arguments> parseArguments(int argc, char** argv, const std::vector<std::string>& known) {
    Arguments arguments;
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.starts_with("--")) {
            if (std::find(known.begin(), known.end(), argument) == known.end() || i + 1 >= argc) return std::nullopt;
            arguments.options[argument] = argv[++i];
        } else {
            arguments.positional.push_back(argument);
        }
    }
    // Lets the commands use options.at without checking for a missing key.
    for (const std::string& option : known) {
        if (!arguments.options.contains(option)) return std::nullopt;
    }
    return arguments;
}

int usage() {
    std::cerr << "usage:\n"
                 "  KORVELAnnouncementSigner generate-key --key-id <id> --private-key <pem> --public-key-file <json>\n"
                 "  KORVELAnnouncementSigner sign --private-key <pem> --key-id <id> <in.json> <out.json>\n"
                 "  KORVELAnnouncementSigner verify --public-key-file <json> <feed.json>\n";
    return 2;
}

std::string readInput(const std::string& path) { return readBoundedRegularFile(path, maximumInputBytes); }

// A new file only (never over an existing one, never through a link), readable by its owner
// only whatever the umask.
void writeNewPrivateFile(const std::string& path, const std::string& contents) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) throw MessageError("cannot create " + path + ": " + std::strerror(errno));
    // The umask may have narrowed the mode given to open: 0277 would turn 0600 into 0400. This
    // sets it back.
    bool written = ::fchmod(descriptor, 0600) == 0;
    std::size_t offset = 0;
    while (written && offset < contents.size()) {
        // write may take fewer bytes than offered, so `offset` moves by what it took and the loop
        // offers the rest. A call interrupted by a signal is repeated; a zero count or another
        // error ends the loop as a failure.
        const ssize_t count = ::write(descriptor, contents.data() + offset, contents.size() - offset);
        if (count < 0 && errno == EINTR) continue;
        written = count > 0;
        if (written) offset += static_cast<std::size_t>(count);
    }
    written = written && ::fsync(descriptor) == 0;
    // Saved at once, because close and unlink may change errno before the message is built.
    const int error = errno;
    ::close(descriptor);
    // Removing the partial file also frees the path, which O_EXCL would refuse on the next
    // attempt.
    if (!written) {
        ::unlink(path.c_str());
        throw MessageError("cannot write " + path + ": " + std::strerror(error));
    }
}

int generateKey(const Arguments& arguments) {
    if (!arguments.positional.empty()) return usage();
    const AnnouncementSigningKey key = AnnouncementSigningKey::generate();
    // The private key goes first: if its path already exists this throws, and an earlier public
    // key file stays as it was.
    writeNewPrivateFile(arguments.options.at("--private-key"), key.privateKeyPEM());
    writeFileAtomically(arguments.options.at("--public-key-file"), key.publicKeyFile(arguments.options.at("--key-id")));
    return 0;
}

int sign(const Arguments& arguments) {
    if (arguments.positional.size() != 2) return usage();
    const AnnouncementSigningKey key = AnnouncementSigningKey::fromPEM(readInput(arguments.options.at("--private-key")));
    const std::string document = readInput(arguments.positional[0]);
    try {
        // The feed is signed in full before writeFileAtomically is called, so a refused document
        // leaves the output path untouched.
        writeFileAtomically(arguments.positional[1], announcementSignedFeed(document, key, arguments.options.at("--key-id")));
    } catch (const AnnouncementDecodingError& error) {
        std::cerr << error.description() << "\n";
        return 1;
    }
    return 0;
}

int verify(const Arguments& arguments) {
    if (arguments.positional.size() != 1) return usage();
    // Outside the try block, so a failure to load the key reaches main's handler and standard
    // error, while the refusals caught below go to standard output as the verdict on the feed.
    const AnnouncementVerifier verifier{{AnnouncementTrustedKey::fromPublicKeyFile(readInput(arguments.options.at("--public-key-file")))}};
    try {
        verifier.decodeAndVerify(readInput(arguments.positional[0]));
    } catch (const AnnouncementDecodingError& error) {
        std::cout << error.description() << "\n";
        return 1;
    } catch (const AnnouncementVerificationError& error) {
        std::cout << error.description() << "\n";
        return 1;
    }
    std::cout << "verified\n";
    return 0;
}

}  // namespace

// A missing or unknown command and wrong arguments end in 2; a std::exception that leaves a
// command ends in 1.
int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    try {
        if (command == "generate-key") {
            const auto arguments = parseArguments(argc, argv, {"--key-id", "--private-key", "--public-key-file"});
            return arguments ? generateKey(*arguments) : usage();
        }
        if (command == "sign") {
            const auto arguments = parseArguments(argc, argv, {"--private-key", "--key-id"});
            return arguments ? sign(*arguments) : usage();
        }
        if (command == "verify") {
            const auto arguments = parseArguments(argc, argv, {"--public-key-file"});
            return arguments ? verify(*arguments) : usage();
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return usage();
}
