/*
 * Turns a PDF, audio or video file held in memory into typed facts by running a separate program
 * over its bytes. The three public calls differ only in the kind word, the time bound and the
 * facts type; each goes through one shared template that builds the arguments, runs the process
 * and decodes its JSON output. A missing program, an unfinished run or unreadable output is logged
 * and becomes an empty result.
 */
#include "Attachments/AttachmentProbe.h"

#include <vector>

#include "Attachments/AttachmentProbeProcess.h"
#include "KORVELCore/Attachments/KORVELAcceptedAttachment.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELPlatform/Logger.h"
#include "KORVELPlatform/RunningProgram.h"

namespace korvel {

namespace {

constexpr std::size_t maximumHintLength = 16;

bool isHintCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

AttachmentProbeOptions AttachmentProbeOptions::installed() {
    AttachmentProbeOptions options;
    options.executable = besideRunningExecutable(AttachmentProbe::programName);
    return options;
}

AttachmentProbe::AttachmentProbe(AttachmentProbeOptions options) : options_(std::move(options)) {}

const AttachmentProbe& AttachmentProbe::installed() {
    // Built on the first call, so the program is looked up once and that answer holds for the life
    // of the process.
    static const AttachmentProbe probe;
    return probe;
}

std::optional<PDFFacts> AttachmentProbe::pdf(std::string_view bytes, std::string_view displayName) const {
    return run<PDFFacts>("pdf", bytes, displayName, options_.limits.pdfTimeout);
}

std::optional<AudioFacts> AttachmentProbe::audio(std::string_view bytes, std::string_view displayName) const {
    return run<AudioFacts>("audio", bytes, displayName, options_.limits.mediaTimeout);
}

std::optional<VideoFacts> AttachmentProbe::video(std::string_view bytes, std::string_view displayName) const {
    return run<VideoFacts>("video", bytes, displayName, options_.limits.mediaTimeout);
}

// Defined here rather than in the header, so a new facts type needs its own public call in this
// file to instantiate it.
template <class Facts>
std::optional<Facts> AttachmentProbe::run(std::string_view kind, std::string_view bytes, std::string_view displayName,
                                          std::chrono::milliseconds timeout) const {
    const Logger logger("Attachments");
    if (!options_.executable) {
        logger.error("The attachment probe program was not found.");
        return std::nullopt;
    }
    // Without a hint the second argument is still passed, as an empty string, so the others keep
    // their positions. The default bound gives "--address-space=4294967296".
    const std::vector<std::string> arguments{std::string(kind), attachmentExtensionHint(displayName),
                                             "--address-space=" + std::to_string(options_.limits.addressSpaceBytes)};
    const AttachmentProbeRun probeRun =
        runAttachmentProbe(*options_.executable, arguments, bytes, timeout, options_.limits.maximumOutputBytes);
    // Finished means only that the program exited with 0; its output still has to decode below.
    if (probeRun.status != AttachmentProbeRunStatus::finished) {
        logger.notice("The " + std::string(kind) + " probe " + describeAttachmentProbeRun(probeRun) + ".");
        return std::nullopt;
    }
    try {
        return decodeJSON<Facts>(readJSON(probeRun.output(), JSONReadOptions{.requireContainerAtTop = true}));
    } catch (const Error& error) {
        logger.notice("The " + std::string(kind) + " probe wrote no readable facts: " + error.description());
        return std::nullopt;
    }
}

std::string attachmentExtensionHint(std::string_view displayName) {
    const std::string name = lastPathComponent(displayName);
    const auto dot = name.rfind('.');
    // A leading dot marks a hidden name, not an extension: ".mp3" gives no hint, while "a.tar.GZ"
    // gives "gz".
    if (dot == std::string::npos || dot == 0) return {};
    std::string extension = name.substr(dot + 1);
    if (extension.empty() || extension.size() > maximumHintLength) return {};
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // One unfit character drops the whole hint instead of shortening it: "a.mp_3" gives none.
        if (!isHintCharacter(c)) return {};
    }
    return extension;
}

}  // namespace korvel
