#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "Attachments/AttachmentProbe.h"
#include "KORVELCore/Attachments/KORVELAttachmentIngestion.h"

namespace korvel::test {

// The probe program built with the tests, and its misbehaving stand-in (see
// `fakeAttachmentProbe`).
std::filesystem::path attachmentProbeExecutable();

// The bounds the tests run probes within: 512 MiB of address space and 5 s for every kind.
AttachmentProbeLimits testProbeLimits();
// The real probe within the test bounds.
AttachmentProbe testAttachmentProbe();
// The stand-in under a name that makes it misbehave as `mode` says ("sleep", "crash", "flood",
// "garbage", "silent", "failing", "lingering", "tamper"), linked into `folder`, within the test
// bounds.
AttachmentProbe fakeAttachmentProbe(const std::filesystem::path& folder, std::string_view mode);

// An offered file with a fixed identifier.
KORVELAttachmentInput attachmentInput(std::string displayName, std::string data);
KORVELAttachmentInput attachmentInput(std::string displayName, const std::vector<std::uint8_t>& data);

// This process's peak resident memory so far (VmHWM), in bytes.
std::uint64_t peakResidentBytes();
// Lowers this process's peak to its present resident memory and returns that, so that a later
// peakResidentBytes() tells how far what ran in between went above it.
std::uint64_t resetPeakResidentBytes();
// The processes whose parent is this process, reaped or not.
std::vector<pid_t> childProcessIDs();

}  // namespace korvel::test
