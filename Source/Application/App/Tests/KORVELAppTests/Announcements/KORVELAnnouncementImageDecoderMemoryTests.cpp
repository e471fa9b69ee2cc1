/*
 * Measures how far decoding a hundred-megapixel picture raises a process's peak memory. Each
 * picture is written to a file and decoded in a forked child, which sends one line back through a
 * pipe for the parent to split into growth and result. A child per picture is needed because a
 * process's recorded peak never falls, so a large decode would hide the growth of the next.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Announcements/KORVELAnnouncementImageDecoder.h"
#include "KORVELMediaDecoding/ImageDecoding.h"
#include "KORVELMediaFixtures/MediaFixtures.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

long peakKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // The high-water mark of resident memory, which Linux gives in KiB; memory freed later does
    // not lower it.
    return usage.ru_maxrss;
}

// Decodes `path` in a forked child and reports "<peak growth in KiB> <width>x<height>", or the
// growth and "refused" when the decoder threw. The child starts from the parent's resident pages,
// so its growth is the decode's alone.
std::string decodeInChild(const fs::path& path, const AnnouncementMedia& media) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        std::string report;
        {
            // The pool has to be created after the fork: only the forking thread exists in the
            // child, so a pool made earlier would have no workers here.
            ThreadPool pool(1);
            KORVELAnnouncementImageDecoder decoder(pool);
            // Taken once the pool and decoder exist, so their own setup is not counted as growth.
            const long before = peakKiB();
            auto outcome = start(pool, decoder.thumbnailData(path, media));
            std::string result;
            try {
                const std::string png = outcome.wait();
                // Reading the header is enough for the size; decoding the thumbnail again could
                // add to the peak measured below.
                const media::ImageHeader header = media::readImageHeader({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
                result = std::to_string(header.width()) + "x" + std::to_string(header.height());
            } catch (...) {
                result = "refused";
            }
            report = std::to_string(peakKiB() - before) + " " + result;
        }
        (void)!::write(pipeEnds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    std::string report;
    char buffer[256];
    // The read returns 0 once no write end is open. That is why the parent closes its own copy
    // first; otherwise this loop would wait for ever after the child's exit.
    for (ssize_t count; (count = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(count));
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return report;
}

TEST(KORVELAnnouncementImageDecoderMemoryTests, HundredMegapixelPicturesRaiseThePeakByLessThanTheBound) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory and quarantine make resident sizes meaningless";
#endif
    // 10,000 by 10,000 is 100 million pixels, or 300 MB at three bytes each. Holding the whole
    // picture would therefore break the bound several times over.
    constexpr int side = 10'000;
    // Flat squares of 1,000 pixels compress well, which keeps such large pictures under the file
    // limit checked below.
    const auto blocks = [](int y, std::uint8_t* rgb) {
        for (int x = 0; x < side; ++x) {
            const bool odd = ((x / 1000) + (y / 1000)) % 2 == 1;
            rgb[x * 3] = odd ? 210 : 20;
            rgb[x * 3 + 1] = 120;
            rgb[x * 3 + 2] = odd ? 30 : 220;
        }
    };
    struct Case {
        const char* name;
        media::test::Bytes content;
        const char* expected;
    };
    const Case cases[] = {
        {"PNG", media::test::makePaintedPNG(side, side, blocks), "1600x1600"},
        {"baseline JPEG", media::test::makePaintedJPEG({.width = side, .height = side, .quality = 50}, blocks), "1600x1600"},
        // Its coefficients alone would take 300 MB: refused within the bound.
        {"progressive JPEG", media::test::makePaintedJPEG({.width = side, .height = side, .quality = 50, .progressive = true}, blocks),
         "refused"},
    };
    test::TemporaryFolder folder;
    for (const Case& c : cases) {
        ASSERT_LE(c.content.size(), 5'242'880u) << c.name;
        const std::string content(c.content.begin(), c.content.end());
        const fs::path path = folder / "picture";
        test::writeFile(path, content);
        AnnouncementMedia media;
        // Length and hash must match the file, or the decoder refuses it before any picture is
        // decoded.
        media.byteLength = static_cast<std::int64_t>(content.size());
        media.sha256 = SHA256::hex(content);
        const std::string report = decodeInChild(path, media);
        const std::size_t space = report.find(' ');
        // A child that died before reporting leaves an empty string, which stops the test here.
        ASSERT_NE(space, std::string::npos) << c.name << ": " << report;
        EXPECT_EQ(report.substr(space + 1), c.expected) << c.name;
        // 64 MiB, written as 65,536 KiB, plus the file's own size: a 2 MiB file may raise the peak
        // by less than 67,584 KiB.
        const long boundKiB = (64L << 10) + static_cast<long>(content.size() >> 10);
        EXPECT_LT(std::stol(report.substr(0, space)), boundKiB) << c.name << ": KiB of peak growth";
    }
}

}  // namespace
}  // namespace korvel
