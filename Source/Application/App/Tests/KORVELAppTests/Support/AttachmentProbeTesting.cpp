/*
 * Gives the tests attachment probes with tight limits, ready-made inputs, and figures about the
 * test process read from Linux's /proc. For memory, reset the peak, run the work, then read the
 * peak again. Figures that cannot be read raise an exception, while the child listing skips such
 * processes.
 */
#include "Support/AttachmentProbeTesting.h"

#include <charconv>
#include <cstdio>
#include <stdexcept>

#include <unistd.h>

#include "KORVELBuildPaths.h"
#include "KORVELPlatform/LinuxMemoryFiles.h"

namespace korvel::test {

std::filesystem::path attachmentProbeExecutable() { return KORVEL_ATTACHMENT_PROBE_EXECUTABLE; }

AttachmentProbeLimits testProbeLimits() {
    AttachmentProbeLimits limits;
    limits.pdfTimeout = std::chrono::seconds(5);
    limits.mediaTimeout = std::chrono::seconds(5);
    limits.addressSpaceBytes = 512ULL * 1024 * 1024;
    return limits;
}

AttachmentProbe testAttachmentProbe() { return AttachmentProbe(AttachmentProbeOptions{attachmentProbeExecutable(), testProbeLimits()}); }

AttachmentProbe fakeAttachmentProbe(const std::filesystem::path& folder, std::string_view mode) {
    const auto link = folder / ("probe-" + std::string(mode));
    // Creating a symlink fails if the name is taken, so a link from an earlier call with the same
    // mode goes first; removing a missing one is no error.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(KORVEL_FAKE_ATTACHMENT_PROBE_EXECUTABLE, link);
    return AttachmentProbe(AttachmentProbeOptions{link, testProbeLimits()});
}

KORVELAttachmentInput attachmentInput(std::string displayName, std::string data) {
    KORVELAttachmentInput input;
    // Inputs made here all share this identifier, so they cannot be told apart by it.
    input.id = *UUID::parse("7D1C2B3A-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    input.displayName = std::move(displayName);
    input.data = std::move(data);
    return input;
}

KORVELAttachmentInput attachmentInput(std::string displayName, const std::vector<std::uint8_t>& data) {
    // Copies by range, so zero bytes in the data are kept.
    return attachmentInput(std::move(displayName), std::string(data.begin(), data.end()));
}

std::uint64_t peakResidentBytes() {
    const auto status = readKernelFile("/proc/self/status");
    if (!status.ok()) throw std::runtime_error("cannot read /proc/self/status");
    const auto kib = kibibyteField(status.value(), "VmHWM");
    if (!kib) throw std::runtime_error("no VmHWM in /proc/self/status");
    // The kernel reports KiB: 2048 becomes 2,097,152 bytes.
    return *kib * 1024;
}

std::uint64_t resetPeakResidentBytes() {
    // "5" in clear_refs sets VmHWM back to VmRSS.
    if (FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
        const bool written = std::fputs("5", refs) >= 0;
        // The text may leave the buffer only on closing, so fclose's result counts too. It is
        // called first, which closes the file even after a failed write.
        if (std::fclose(refs) == 0 && written) return peakResidentBytes();
    }
    throw std::runtime_error("cannot reset the peak in /proc/self/clear_refs");
}

std::vector<pid_t> childProcessIDs() {
    std::vector<pid_t> children;
    const pid_t self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        // Entries that do not start with a number, such as "self", are not processes.
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
        const auto status = readKernelFile(entry.path() / "status");
        // A process may end between the listing and this read.
        if (!status.ok()) continue;
        const std::string_view text = status.value();
        // The newline ties the match to the start of a line; "\nPPid:" is 6 characters long, hence
        // the 6 below.
        const auto at = text.find("\nPPid:");
        if (at == std::string_view::npos) continue;
        const char* begin = text.data() + at + 6;
        while (*begin == '\t' || *begin == ' ') ++begin;
        // Stays 0 if no number follows, which never equals this process's ID.
        pid_t parent = 0;
        std::from_chars(begin, text.data() + text.size(), parent);
        if (parent == self) children.push_back(pid);
    }
    return children;
}

}  // namespace korvel::test
