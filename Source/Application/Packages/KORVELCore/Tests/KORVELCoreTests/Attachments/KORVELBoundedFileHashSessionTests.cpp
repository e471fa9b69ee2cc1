/*
 * Checks a session that hashes one file below a given folder in bounded chunks and notices when
 * the file changes meanwhile. Opening checks the path, the kind of file and any expected size. The
 * caller then reads until a read returns false, and only after that does finalize give the digest.
 * Finalize also checks the file again, so a change made after the last read is still caught. Each
 * test works in its own temporary folder and compares the error case that comes back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "KORVELCore/Attachments/KORVELBoundedFileHashSession.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"

using namespace korvel;
using Case = KORVELBoundedFileHashError::Case;
using Session = KORVELBoundedFileHashSession;

namespace {

class BoundedHashing : public ::testing::Test {
protected:
    test::TemporaryFolder root;

    std::filesystem::path write(const std::string& name, std::string_view bytes) {
        test::writeFile(root / name, bytes);
        return root / name;
    }
};

// Returns the case of a session error, or nothing when the action succeeds. Other exception types
// are not caught and fail the test.
template <class Action>
std::optional<Case> failure(Action action) {
    try {
        action();
    } catch (const KORVELBoundedFileHashError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// Reads to the end first, because finalize refuses a session that has not seen it.
std::string hashAll(Session& session) {
    while (session.readNextChunk()) {
    }
    return session.finalize();
}

}  // namespace

TEST_F(BoundedHashing, HashesEmptySmallAndChunkSizedFiles) {
    write("empty", "");
    Session empty(root.path(), "empty");
    EXPECT_FALSE(empty.readNextChunk());
    EXPECT_EQ(empty.finalize(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    const std::string mebibyte(Session::bufferByteCount, 'm');
    write("sub/exact", mebibyte);
    // The expected size equals one full buffer. The first read returns all the data, and a second
    // is needed to find the end.
    Session exact(root.path(), "sub/exact", Session::bufferByteCount);
    EXPECT_TRUE(exact.readNextChunk());
    EXPECT_FALSE(exact.readNextChunk());
    const std::string digest = exact.finalize();
    EXPECT_EQ(digest, SHA256::hex(mebibyte));
    // A repeated call returns the same digest, but reading after finalize is an error.
    EXPECT_EQ(exact.finalize(), digest);
    EXPECT_EQ(exact.bytesRead(), Session::bufferByteCount);
    ASSERT_TRUE(exact.identityAfter());
    EXPECT_EQ(*exact.identityAfter(), exact.identityBefore());
    EXPECT_EQ(failure([&] { exact.readNextChunk(); }), Case::sessionClosed);

    // Three full buffers and a tail of 17 bytes, so the last chunk is a short one.
    const std::string odd(3 * Session::bufferByteCount + 17, 'q');
    write("odd", odd);
    Session big(root.path(), "odd");
    EXPECT_EQ(hashAll(big), SHA256::hex(odd));
}

TEST_F(BoundedHashing, RefusesLinksSpecialFilesAndEscapes) {
    write("real/file", "data");
    std::filesystem::create_symlink(root / "real/file", root / "link");
    std::filesystem::create_directory_symlink(root / "real", root / "linkedFolder");
    // Nothing writes to this FIFO, so an ordinary blocking open for reading would hang the test.
    // The session has to return and report the file kind.
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

    EXPECT_EQ(failure([&] { Session(root.path(), "link"); }), Case::openFailed);
    // A link in the middle of the path is refused just like one at its end.
    EXPECT_EQ(failure([&] { Session(root.path(), "linkedFolder/file"); }), Case::openFailed);
    EXPECT_EQ(failure([&] { Session(root.path(), "fifo"); }), Case::notRegularFile);
    EXPECT_EQ(failure([&] { Session(root.path(), "real"); }), Case::notRegularFile);
    EXPECT_EQ(failure([&] { Session(root.path(), "../outside"); }), Case::openFailed);
    // This path would lead to an existing file, so the refusal comes from the ".." itself.
    EXPECT_EQ(failure([&] { Session(root.path(), "real/../real/file"); }), Case::openFailed);
    EXPECT_EQ(failure([&] { Session(root.path(), "/etc/hostname"); }), Case::openFailed);
    EXPECT_EQ(failure([&] { Session(root.path(), "real/fi\nle"); }), Case::openFailed);
    EXPECT_EQ(failure([&] { Session(root.path(), "missing"); }), Case::openFailed);

    // The trusted folder itself may be reached through a link.
    Session throughLinkedRoot(root / "linkedFolder", "file");
    EXPECT_EQ(hashAll(throughLinkedRoot), SHA256::hex("data"));
}

TEST_F(BoundedHashing, ExpectedSizeAndUncachedSwitchAreCheckedAtOpening) {
    write("f", "12345");
    // The file has 5 bytes. An expected size that is too small or too large fails while opening,
    // before any read.
    EXPECT_EQ(failure([&] { Session(root.path(), "f", 4); }), Case::fileChanged);
    EXPECT_EQ(failure([&] { Session(root.path(), "f", 6); }), Case::fileChanged);
    try {
        // The last argument stands in for the step that turns off caching. Its non-zero result is
        // taken as an error number and carried in the exception.
        Session(root.path(), "f", std::nullopt, [](int) { return EINVAL; });
        FAIL();
    } catch (const KORVELBoundedFileHashError& error) {
        EXPECT_EQ(error, KORVELBoundedFileHashError(Case::uncachedIOUnavailable, EINVAL));
        EXPECT_EQ(error.description(), "Uncached file verification is unavailable on this storage device.");
    }
}

TEST_F(BoundedHashing, FinalizeNeedsTheEnd) {
    write("f", "abc");
    Session session(root.path(), "f");
    EXPECT_EQ(failure([&] { session.finalize(); }), Case::incompleteRead);
    EXPECT_TRUE(session.readNextChunk());
    // All three bytes have been read, but the end counts as seen only once a read returns false.
    // The refused calls leave the session usable, so reading can go on.
    EXPECT_EQ(failure([&] { session.finalize(); }), Case::incompleteRead);
    EXPECT_FALSE(session.readNextChunk());
    EXPECT_EQ(session.finalize(), SHA256::hex("abc"));
}

TEST_F(BoundedHashing, DetectsChangesDuringAndAfterReading) {
    // One and a half buffers, so after one chunk there is still data left to read.
    const std::string content(Session::bufferByteCount + Session::bufferByteCount / 2, 'c');

    write("grow", content);
    Session grow(root.path(), "grow");
    EXPECT_TRUE(grow.readNextChunk());
    {
        std::FILE* file = std::fopen((root / "grow").c_str(), "ab");
        const std::string more(Session::bufferByteCount, 'g');
        std::fwrite(more.data(), 1, more.size(), file);
        // Closing flushes the appended bytes, so the next read can meet them. That read could now
        // fill a whole buffer, reaching 2 buffers where the file had 1.5 at opening.
        std::fclose(file);
    }
    EXPECT_EQ(failure([&] { grow.readNextChunk(); }), Case::fileChanged);

    write("touch", content);
    Session touched(root.path(), "touch");
    while (touched.readNextChunk()) {
    }
    // Moves only the times, with the modification time set to a fixed past second. The bytes stay
    // the same, so comparing content alone would miss it.
    const struct timespec times[2] = {{0, UTIME_NOW}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "touch").c_str(), times, 0), 0);
    EXPECT_EQ(failure([&] { touched.finalize(); }), Case::fileChanged);

    write("replace", content);
    Session replaced(root.path(), "replace");
    while (replaced.readNextChunk()) {
    }
    // The new file has the same bytes and takes over the path, while the session still holds the
    // old one open. Equal content does not make it the same file.
    write("replacement", content);
    std::filesystem::rename(root / "replacement", root / "replace");
    EXPECT_EQ(failure([&] { replaced.finalize(); }), Case::fileChanged);

    write("relinked", content);
    Session relinked(root.path(), "relinked");
    while (relinked.readNextChunk()) {
    }
    // The path still leads to the very file that was read, but now through a link, and that too
    // counts as a change.
    std::filesystem::rename(root / "relinked", root / "moved");
    std::filesystem::create_symlink(root / "moved", root / "relinked");
    EXPECT_EQ(failure([&] { relinked.finalize(); }), Case::fileChanged);
}

TEST(KORVELBoundedFileHashIdentity, JSONHasAllEightFields) {
    // One value is negative, so the round trip also covers a signed field.
    const KORVELBoundedFileHashSession::Identity identity{1, 2, 0100644, 3, -4, 5, 6, 7};
    const JSON json = toJSON(identity);
    EXPECT_EQ(json.size(), 8u);
    EXPECT_EQ(decodeJSON<KORVELBoundedFileHashSession::Identity>(json), identity);
    JSON missing = json;
    missing.erase("changedNanoseconds");
    EXPECT_THROW(decodeJSON<KORVELBoundedFileHashSession::Identity>(missing), DecodingError);
}
