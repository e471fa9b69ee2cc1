#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Attachments/AttachmentContentFacts.h"

namespace korvel {

// The bounds a probe runs within. The probe program lowers its own limits to these (its CPU
// time, core files, file writes and open files are bounded by the program itself).
struct AttachmentProbeLimits {
    std::chrono::milliseconds pdfTimeout{60'000};
    std::chrono::milliseconds mediaTimeout{20'000};
    std::uint64_t maximumOutputBytes = 80ULL * 1024 * 1024;
    // The probe's address space; it never raises its own bound above its built-in 4 GiB, and a
    // sanitizer build sets none.
    std::uint64_t addressSpaceBytes = 4ULL * 1024 * 1024 * 1024;
};

struct AttachmentProbeOptions {
    // The probe program; absent when it cannot be found (then every probe fails).
    std::optional<std::filesystem::path> executable;
    AttachmentProbeLimits limits;

    // `KORVELTessaryAttachmentProbe` beside the running program, with the built-in limits.
    static AttachmentProbeOptions installed();
};

// Reads the facts of an untrusted PDF, audio or video file in the probe program, a separate
// process with bounded memory and time, so that a compression bomb or a parser fault costs that
// file only, never the application. The bytes are the ones held in memory, which become the
// managed copy; the probe never opens a path.
//
// Nothing is returned when the probe failed: it could not start, crashed, was killed by a
// signal or a limit, ran out of time, wrote more than the bound, or wrote anything but one
// well-formed facts record. Blocking; any thread, concurrently.
class AttachmentProbe final {
public:
    explicit AttachmentProbe(AttachmentProbeOptions options = AttachmentProbeOptions::installed());

    // `displayName` only gives the probe an extension hint for recognising the format.
    std::optional<PDFFacts> pdf(std::string_view bytes, std::string_view displayName) const;
    std::optional<AudioFacts> audio(std::string_view bytes, std::string_view displayName) const;
    std::optional<VideoFacts> video(std::string_view bytes, std::string_view displayName) const;

    const AttachmentProbeOptions& options() const { return options_; }

    // One probe over the installed program, shared by the whole process.
    static const AttachmentProbe& installed();

    static constexpr std::string_view programName = "KORVELTessaryAttachmentProbe";

private:
    template <class Facts>
    std::optional<Facts> run(std::string_view kind, std::string_view bytes, std::string_view displayName,
                             std::chrono::milliseconds timeout) const;

    AttachmentProbeOptions options_;
};

// The extension of `displayName` as the probe accepts it: lower-case ASCII letters and digits,
// 1 to 16 of them; empty for a name without one, or with any other character in it.
std::string attachmentExtensionHint(std::string_view displayName);

}  // namespace korvel
