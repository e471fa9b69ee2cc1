#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Attachments/AttachmentImportService.h"
#include "KORVELPDFFixtures/PDFFixtures.h"
#include "KORVELPlatform/Process/ChildProcess.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/AttachmentProbeTesting.h"

#if defined(__SANITIZE_ADDRESS__)
#define KORVEL_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEL_TEST_SANITIZED 1
#endif
#endif

// Hostile files and misbehaving probes: each costs its own file, within the probe's bounds, and
// leaves neither a process nor a load of memory behind in the application.
namespace korvel {
namespace {

using Reason = KORVELAttachmentReason;
using test::attachmentInput;

constexpr std::uint64_t mebibyte = 1024 * 1024;
const std::string pdfOutsideLimits = "The selected PDF could not be read within KORVEL's safety limits.";
const std::string outsideLimits = "The file could not be read within KORVEL's safety limits.";
const std::string audioPrefix = "The selected audio file could not be positively decoded by FFmpeg: ";
const std::string videoPrefix = "The selected video file could not be positively decoded by FFmpeg: ";

// Runs the extractor of `kind` on a small input through `probe`.
KORVELRejectedAttachment refusalOf(const std::string& kind, const AttachmentProbe& probe) {
    const auto input = attachmentInput("offered." + kind, std::string(2048, 'k'));
    if (kind == "pdf") {
        const auto result = AttachmentImportService::extractPDF(input, true, probe);
        return result.failure() ? *result.failure() : KORVELRejectedAttachment{};
    }
    const auto result =
        kind == "audio" ? AttachmentImportService::extractAudio(input, probe) : AttachmentImportService::extractVideo(input, probe);
    return result.failure() ? *result.failure() : KORVELRejectedAttachment{};
}

void expectProbeFailure(const std::string& kind, const KORVELRejectedAttachment& refusal) {
    if (kind == "pdf") {
        EXPECT_EQ(refusal.reason, Reason::malformedContent);
        EXPECT_EQ(refusal.message, pdfOutsideLimits);
    } else {
        EXPECT_EQ(refusal.reason, Reason::mediaDecodeFailed);
        EXPECT_EQ(refusal.message, (kind == "audio" ? audioPrefix : videoPrefix) + outsideLimits);
    }
}

// Checks that the application neither kept a child nor grew by the output it refused.
class Bounded {
public:
    Bounded() : peakBefore_(test::peakResidentBytes()), started_(std::chrono::steady_clock::now()) {}
    void check(const std::string& label) const {
        EXPECT_TRUE(test::childProcessIDs().empty()) << label;
        EXPECT_LT(test::peakResidentBytes() - peakBefore_, 128 * mebibyte) << label;
        // The 5 s bound, with room for reaping on a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started_, std::chrono::seconds(8)) << label;
    }

private:
    std::uint64_t peakBefore_;
    std::chrono::steady_clock::time_point started_;
};

TEST(AttachmentProbeBounds, DeflateBombPDFIsRefusedWithinTheProbesMemory) {
#ifdef KORVEL_TEST_SANITIZED
    GTEST_SKIP() << "sanitizer builds lift the probe's address-space bound";
#endif
    const auto bomb = pdf::test::makeInflationBombPDF(2048 * mebibyte);
    ASSERT_LT(bomb.size(), 8 * mebibyte);
    const auto input = attachmentInput("bomb.pdf", bomb);
    const Bounded bounded;
    const auto result = AttachmentImportService::extractPDF(input, false, test::testAttachmentProbe());
    ASSERT_NE(result.failure(), nullptr);
    EXPECT_EQ(result.failure()->reason, Reason::malformedContent);
    EXPECT_EQ(result.failure()->message, pdfOutsideLimits);
    bounded.check("bomb");
}

TEST(AttachmentProbeBounds, ProbesThatHangAreKilledWhenTheirTimeIsUp) {
    test::TemporaryFolder folder;
    const struct {
        const char* mode;
        const char* kind;
    } cases[] = {{"sleep", "pdf"}, {"lingering", "video"}};
    for (const auto& c : cases) {
        const Bounded bounded;
        expectProbeFailure(c.kind, refusalOf(c.kind, test::fakeAttachmentProbe(folder.path(), c.mode)));
        bounded.check(c.mode);
    }
}

TEST(AttachmentProbeBounds, ProbesThatCrashOrFloodTheirOutputAreRefused) {
    test::TemporaryFolder folder;
    for (const char* mode : {"crash", "flood"}) {
        for (const char* kind : {"pdf", "audio", "video"}) {
            const Bounded bounded;
            expectProbeFailure(kind, refusalOf(kind, test::fakeAttachmentProbe(folder.path(), mode)));
            bounded.check(std::string(mode) + " " + kind);
        }
    }
}

TEST(AttachmentProbeBounds, ProbesThatWriteNoFactsOrFailAreRefused) {
    test::TemporaryFolder folder;
    for (const char* mode : {"garbage", "silent", "failing"}) {
        for (const char* kind : {"pdf", "audio", "video"}) {
            expectProbeFailure(kind, refusalOf(kind, test::fakeAttachmentProbe(folder.path(), mode)));
        }
    }
    // A probe that cannot be started at all.
    const AttachmentProbe missing(AttachmentProbeOptions{folder / "no-such-probe", test::testProbeLimits()});
    const AttachmentProbe unknown(AttachmentProbeOptions{std::nullopt, test::testProbeLimits()});
    for (const char* kind : {"pdf", "audio", "video"}) {
        expectProbeFailure(kind, refusalOf(kind, missing));
        expectProbeFailure(kind, refusalOf(kind, unknown));
    }
    EXPECT_TRUE(test::childProcessIDs().empty());
}

TEST(AttachmentProbeBounds, ProbeGetsSealedBytesAndAnEmptyEnvironment) {
    // The stand-in writes its facts only when writing, shrinking and growing its input all fail
    // and it sees no environment.
    test::TemporaryFolder folder;
    const auto probe = test::fakeAttachmentProbe(folder.path(), "tamper");
    const auto pdf = AttachmentImportService::extractPDF(attachmentInput("a.pdf", std::string(100, 'p')), false, probe);
    ASSERT_NE(pdf.success(), nullptr) << pdf.failure()->message;
    EXPECT_EQ(pdf.success()->extractedText, "[Page 1]\nsealed");
    const auto audio = AttachmentImportService::extractAudio(attachmentInput("a.wav", std::string(100, 'a')), probe);
    ASSERT_NE(audio.success(), nullptr) << audio.failure()->message;
    EXPECT_EQ(audio.success()->mediaMetadata->durationMilliseconds, 1000);
    const auto video = AttachmentImportService::extractVideo(attachmentInput("a.mp4", std::string(100, 'v')), probe);
    ASSERT_NE(video.success(), nullptr) << video.failure()->message;
    EXPECT_EQ(video.success()->mediaMetadata->pixelWidth, 64);
}

TEST(AttachmentProbeBounds, PDFWithTooMuchTextIsRefusedForItsText) {
    // 80 MiB of text over 40 pages, each glyph reading as 32 "€" (96 bytes): the probe stops
    // reporting texts once they pass 64 MiB. Reading 64 MiB of page text takes poppler several
    // seconds of CPU time, so this probe has the full time a PDF gets; its memory stays bounded.
    const auto bytes = pdf::test::makeExpandingTextPDF(40, 21'846, u'\u20AC', 32);
    ASSERT_LT(bytes.size(), 2 * mebibyte);
    auto limits = test::testProbeLimits();
    limits.pdfTimeout = AttachmentProbeLimits{}.pdfTimeout;
    const AttachmentProbe probe(AttachmentProbeOptions{test::attachmentProbeExecutable(), limits});
    const auto result = AttachmentImportService::extractPDF(attachmentInput("long.pdf", bytes), false, probe);
    ASSERT_NE(result.failure(), nullptr) << result.success()->extractedCharacterCount;
    EXPECT_EQ(result.failure()->reason, Reason::extractedCharacterLimit);
    EXPECT_EQ(result.failure()->message, "Accepting this PDF would exceed the configured extracted-text limit.");
}

TEST(AttachmentProbeBounds, PDFWithMuchTextWithinTheBoundIsReadWhole) {
    // 8 pages of 2 MiB of text each, within the bound: all of it comes back. Like the one above,
    // the probe has the full time a PDF gets, so a busy machine does not stop it early.
    const auto bytes = pdf::test::makeExpandingTextPDF(8, 21'846, u'\u20AC', 32);
    auto limits = test::testProbeLimits();
    limits.pdfTimeout = AttachmentProbeLimits{}.pdfTimeout;
    const AttachmentProbe probe(AttachmentProbeOptions{test::attachmentProbeExecutable(), limits});
    const auto result = AttachmentImportService::extractPDF(attachmentInput("long.pdf", bytes), false, probe);
    ASSERT_NE(result.success(), nullptr) << result.failure()->message;
    EXPECT_EQ(result.success()->pageCount, 8);
    EXPECT_GT(result.success()->extractedText.size(), 8 * 2 * mebibyte);
}

// The real probe started by hand on descriptor 3 as given: what it does with input that is not
// sealed, or with arguments the application never passes.
int probeExitStatus(int descriptor, const std::vector<std::string>& arguments, std::string& output) {
    ChildProcessOptions options;
    options.executable = test::attachmentProbeExecutable().string();
    options.arguments = arguments;
    options.environment = std::vector<std::string>{};
    options.inheritedDescriptors = {InheritedDescriptor{descriptor, 3}};
    ChildProcess child = ChildProcess::spawn(options);
    child.closeStandardInput();
    while (readSome(child.standardOutput(), output) > 0) {}
    EXPECT_TRUE(child.waitForExit(std::chrono::seconds(5)));
    const int status = child.waitStatus().value_or(-1);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AttachmentProbeBounds, ProbeRefusesUnsealedInputAndUnexpectedArguments) {
    const auto pdf = pdf::test::makePDF({{.text = "Sealed or not"}});
    const int unsealed = ::memfd_create("unsealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(unsealed, 0);
    ASSERT_EQ(::write(unsealed, pdf.data(), pdf.size()), static_cast<ssize_t>(pdf.size()));
    std::string output;
    EXPECT_EQ(probeExitStatus(unsealed, {"pdf", "pdf"}, output), 4);
    EXPECT_EQ(output, "");
    // Sealed against writing only: it could still shrink or grow under the probe.
    ASSERT_EQ(::fcntl(unsealed, F_ADD_SEALS, F_SEAL_WRITE), 0);
    EXPECT_EQ(probeExitStatus(unsealed, {"pdf", "pdf"}, output), 4);
    ASSERT_EQ(::fcntl(unsealed, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
    EXPECT_EQ(probeExitStatus(unsealed, {"pdf", "pdf"}, output), 0);
    EXPECT_NE(output.find("Sealed or not"), std::string::npos) << output;

    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"pdf"}, {"text", "txt"}, {"pdf", "../pdf"}, {"pdf", "PDF"}, {"pdf", "pdf", "--address-space=0"},
                                               {"pdf", "pdf", "--other=1"}}) {
        output.clear();
        EXPECT_EQ(probeExitStatus(unsealed, arguments, output), 2) << arguments.size();
        EXPECT_EQ(output, "");
    }
    ::close(unsealed);
}

bool hasLimit(const std::string& limits, const std::string& name, const std::string& value) {
    std::string line = name;
    line.resize(26, ' ');
    std::string values = value;
    values.resize(21, ' ');
    return limits.find(line + values + value + " ") != std::string::npos;
}

TEST(AttachmentProbeBounds, ProbeBoundsItselfBeforeReading) {
    // A probe whose output is not read blocks on it once the pipe is full, long enough to look at
    // the limits it set before it wrote anything.
    const auto pdf = pdf::test::makeExpandingTextPDF(1, 4000, u'\u20AC', 32);
    const int memory = ::memfd_create("limits", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(memory, 0);
    ASSERT_EQ(::write(memory, pdf.data(), pdf.size()), static_cast<ssize_t>(pdf.size()));
    ASSERT_EQ(::fcntl(memory, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW), 0);
    ChildProcessOptions options;
    options.executable = test::attachmentProbeExecutable().string();
    options.arguments = {"pdf", "pdf", "--address-space=" + std::to_string(512 * mebibyte)};
    options.environment = std::vector<std::string>{};
    options.inheritedDescriptors = {InheritedDescriptor{memory, 3}};
    ChildProcess child = ChildProcess::spawn(options);
    ::close(memory);
    ASSERT_TRUE(waitReadable(child.standardOutput(), 5000));
    const std::string limits = test::readFile("/proc/" + std::to_string(child.processID()) + "/limits");
    EXPECT_TRUE(hasLimit(limits, "Max cpu time", "60")) << limits;
    EXPECT_TRUE(hasLimit(limits, "Max core file size", "0")) << limits;
    EXPECT_TRUE(hasLimit(limits, "Max file size", "0")) << limits;
    EXPECT_TRUE(hasLimit(limits, "Max open files", "32")) << limits;
#ifdef KORVEL_TEST_SANITIZED
    EXPECT_TRUE(hasLimit(limits, "Max address space", "unlimited")) << limits;
#else
    EXPECT_TRUE(hasLimit(limits, "Max address space", std::to_string(512 * mebibyte))) << limits;
#endif
    std::string output;
    while (readSome(child.standardOutput(), output) > 0) {}
    ASSERT_TRUE(child.waitForExit(std::chrono::seconds(5)));
    EXPECT_EQ(child.waitStatus(), 0);
    EXPECT_GT(output.size(), 256u * 1024);  // more than a pipe holds
}

TEST(AttachmentProbeBounds, ExtensionHintIsSafeToPass) {
    const struct {
        const char* name;
        const char* hint;
    } cases[] = {
        {"Report.PDF", "pdf"}, {"folder/clip.final.MP4", "mp4"}, {"voice.m4a", "m4a"}, {"noextension", ""},
        {".hidden", ""},       {"trailing.", ""},                {"x.p df", ""},       {"x.\u00FCber", ""},
        {"x.-rf", ""},         {"x.abcdefghijklmnopq", ""},     {"x.abcdefghijklmnop", "abcdefghijklmnop"},
    };
    for (const auto& c : cases) EXPECT_EQ(attachmentExtensionHint(c.name), c.hint) << c.name;
}

}  // namespace
}  // namespace korvel
