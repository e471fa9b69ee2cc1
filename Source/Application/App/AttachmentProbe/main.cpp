// KORVELTessaryAttachmentProbe: reads the facts of one untrusted PDF, audio or video file for
// the application, in a process of its own so that whatever the file does to the parsers
// (exhausted memory, endless loops, crashes) ends here.
//
//   KORVELTessaryAttachmentProbe pdf|audio|video <extension hint> [--address-space=<bytes>]
//
// The file's bytes are on descriptor 3, a sealed memory file; no path is ever opened. One JSON
// facts record goes to standard output and the status is 0. Any other status, a signal, or
// anything else on standard output is a failure the application refuses the file for.

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include "Attachments/AttachmentContentFacts.h"
#include "KORVELPlatform/Process/FileDescriptor.h"
#include "MediaProbe.h"
#include "PDFProbe.h"
#include "ProbeInput.h"
#include "ProbeLimits.h"

namespace {

using namespace korvel;

enum ExitStatus : int {
    usage = 2,
    limitsNotApplied = 3,
    inputRefused = 4,
    outOfMemory = 5,
    failed = 6,
};

constexpr int inputDescriptor = 3;
constexpr std::string_view addressSpaceOption = "--address-space=";

bool isExtensionHint(std::string_view hint) {
    if (hint.size() > 16) return false;
    for (const char c : hint) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

std::optional<std::uint64_t> addressSpaceArgument(std::string_view argument) {
    if (!argument.starts_with(addressSpaceOption)) return std::nullopt;
    argument.remove_prefix(addressSpaceOption.size());
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(argument.data(), argument.data() + argument.size(), value);
    if (error != std::errc() || end != argument.data() + argument.size() || value == 0) return std::nullopt;
    return value;
}

int run(int argc, char** argv) {
    std::uint64_t addressSpace = probe::builtInAddressSpaceBytes;
    if (argc == 4) {
        const auto given = addressSpaceArgument(argv[3]);
        if (!given) return usage;
        addressSpace = *given;
    }
    // Before anything of the file is touched.
    if (!probe::applyProbeLimits(addressSpace)) return limitsNotApplied;
    if (argc != 3 && argc != 4) return usage;
    const std::string_view kind = argv[1];
    const std::string hint = argv[2];
    if (!isExtensionHint(hint)) return usage;
    if (kind != "pdf" && kind != "audio" && kind != "video") return usage;

    std::optional<probe::ProbeInput> input = probe::ProbeInput::open(inputDescriptor);
    if (!input) return inputRefused;
    const std::string nameHint = hint.empty() ? std::string() : "attachment." + hint;
    JSON facts;
    if (kind == "pdf") {
        facts = toJSON(probe::probePDF(input->bytes()));
    } else if (kind == "audio") {
        facts = toJSON(probe::probeAudio(input->descriptor(), nameHint));
    } else {
        facts = toJSON(probe::probeVideo(input->descriptor(), nameHint));
    }
    const std::string output = facts.dump(-1, ' ', false, JSON::error_handler_t::replace) + "\n";
    return writeAll(STDOUT_FILENO, output.data(), output.size()) == 0 ? EXIT_SUCCESS : failed;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        return outOfMemory;
    } catch (...) {
        return failed;
    }
}
