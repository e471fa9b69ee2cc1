/*
 * Runs the signing program as a separate process through a shell and checks its exit status, its
 * printed text and the files it leaves. One test walks the whole life of a feed: create a key
 * pair, sign, verify, then tamper and verify again, so each step uses files from the steps before
 * it. Exit status 0 is success, 1 a refused operation and 2 an incomplete command line.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "AnnouncementFeedFixtures.h"
#include "KORVELAnnouncements/AnnouncementTrustedKey.h"
#include "KORVELBuildPaths.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELTestSupport/Command.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel {

namespace {

// A status of -1 means that the pipe did not open or the program did not exit normally.
struct SignerRun {
    int status;
    std::string output;
};

// The signing program with `arguments` (already quoted), its exit status and its standard output
// and error together.
SignerRun runSigner(const std::string& arguments) {
    const std::string command = test::shellQuoted(KORVEL_ANNOUNCEMENT_SIGNER) + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, {}};
    std::string output;
    char buffer[4096];
    while (const std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, count);
    // The output is read to its end first; closing earlier could cut the program off while it is
    // still writing.
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string q(const std::filesystem::path& path) { return test::shellQuoted(path); }

}  // namespace

TEST(KORVELAnnouncementSigner, GeneratesSignsAndVerifies) {
    test::TemporaryFolder folder;
    const auto pem = folder / "feed.pem";
    const auto publicKeyFile = folder / "feed-public.json";
    const auto feed = folder / "feed.json";
    const auto signedFeed = folder / "feed-signed.json";
    writeFileAtomically(feed, test::minimalFeed().dump(2));

    ASSERT_EQ(runSigner("generate-key --key-id korvel-news-2026-12 --private-key " + q(pem) + " --public-key-file " + q(publicKeyFile)).status, 0);
    struct stat status {};
    ASSERT_EQ(::stat(pem.c_str(), &status), 0);
    // The mask keeps only the permission bits: the private key may be read and written by its
    // owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const AnnouncementTrustedKey key = AnnouncementTrustedKey::fromPublicKeyFile(readWholeFile(publicKeyFile));
    EXPECT_EQ(key.keyID, "korvel-news-2026-12");
    // The PEM is created new: never over an existing key.
    EXPECT_EQ(runSigner("generate-key --key-id korvel-news-2026-12 --private-key " + q(pem) + " --public-key-file " + q(folder / "other.json")).status, 1);

    const SignerRun signing = runSigner("sign --private-key " + q(pem) + " --key-id korvel-news-2026-12 " + q(feed) + " " + q(signedFeed));
    ASSERT_EQ(signing.status, 0) << signing.output;
    const SignerRun verified = runSigner("verify --public-key-file " + q(publicKeyFile) + " " + q(signedFeed));
    EXPECT_EQ(verified.status, 0);
    EXPECT_EQ(verified.output, "verified\n");

    std::string tampered = readWholeFile(signedFeed);
    // Changes one letter and keeps the length and the JSON intact, so the signature is what fails.
    // "Hello" must occur in the fixture, or replace throws.
    tampered.replace(tampered.find("Hello"), 5, "Hellp");
    writeFileAtomically(signedFeed, tampered);
    const SignerRun refused = runSigner("verify --public-key-file " + q(publicKeyFile) + " " + q(signedFeed));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output, "signature does not match the manifest bytes\n");

    JSON withExtra = test::minimalFeed();
    // An unknown member makes signing fail, and the output file must not appear.
    withExtra["x"] = 1;
    writeFileAtomically(feed, withExtra.dump());
    const auto notWritten = folder / "not-written.json";
    const SignerRun invalid = runSigner("sign --private-key " + q(pem) + " --key-id korvel-news-2026-12 " + q(feed) + " " + q(notWritten));
    EXPECT_EQ(invalid.status, 1);
    EXPECT_EQ(invalid.output, "manifest.x is not allowed\n");
    EXPECT_FALSE(std::filesystem::exists(notWritten));

    EXPECT_EQ(runSigner("sign --key-id k").status, 2);
}

}  // namespace korvel
