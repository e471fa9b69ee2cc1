/*
 * Checks a file store that writes text below one root folder and returns a record with the
 * relative path, byte count and SHA-256 digest. Reading goes through such a record, so content
 * that no longer matches it is refused. The tests cover path checks, replacement, changed files
 * and clean-up after a failed write, and look at the disk directly to confirm what the store
 * reports.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "KORVELCore/Stores/AtomicFileStore.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"

using namespace korvel;
using korvel::test::TemporaryFolder;

namespace {

// Only the invalid path error counts as a refusal. A write that succeeds or fails with another
// store error gives false, and an exception of another type escapes and fails the test.
bool refusesPath(AtomicFileStore& store, const std::string& path) {
    try {
        store.write("x", path);
    } catch (const AtomicFileStoreError& error) {
        return error.kind() == AtomicFileStoreError::Case::invalidRelativePath;
    }
    return false;
}

// Tells a mismatch apart from other read failures, such as a missing file, which is reported with
// a different exception type.
bool integrityMismatch(AtomicFileStore& store, const StoredFileRecord& record) {
    try {
        store.read(record);
    } catch (const AtomicFileStoreError& error) {
        return error.kind() == AtomicFileStoreError::Case::integrityMismatch;
    }
    return false;
}

// Searches subfolders too, since a temporary file may lie beside a nested destination.
std::size_t temporaryFiles(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.path().extension() == ".tmp") ++count;
    }
    return count;
}

}  // namespace

TEST(AtomicFileStore, RefusesPathsOutsideTheRoot) {
    TemporaryFolder folder;
    AtomicFileStore store(folder / "root");
    // Paths that resolve to the root itself, such as "a/..", are refused along with those that
    // climb above it. In "a/b/../../.." two steps up cancel a and b, and the third leaves the
    // root.
    for (const char* path : {"", "/x", ".", "a/..", "../x", "a/../../x", "./", "a/b/../../.."}) {
        EXPECT_TRUE(refusesPath(store, path)) << path;
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "root")) << "a refused path touches nothing";
    EXPECT_FALSE(std::filesystem::exists(folder / "x"));

    // A NUL would cut the path short: "x.json\0.bak" must not replace "x.json".
    const StoredFileRecord kept = store.write("kept", "x.json");
    // The explicit length carries the NUL and the bytes after it into the string; built from the
    // literal alone, it would end at "x.json" and test nothing.
    EXPECT_TRUE(refusesPath(store, std::string("x.json\0.bak", 10)));
    EXPECT_TRUE(refusesPath(store, std::string("\0", 1)));
    EXPECT_EQ(store.read(kept), "kept");
    // Reading applies the path check too, so a record altered after the write cannot reach the
    // file through a shortened name.
    StoredFileRecord cut = kept;
    cut.relativePath = std::string("x.json\0", 7);
    EXPECT_THROW(store.read(cut), AtomicFileStoreError);
}

TEST(AtomicFileStore, WritesReplacesAndReads) {
    TemporaryFolder folder;
    // The root is normalised on construction: the "." disappears and "sub/.." cancels out.
    AtomicFileStore store(folder.path() / "." / "root" / "sub" / "..");
    EXPECT_EQ(store.rootURL(), folder / "root");

    // The record keeps the path as the caller wrote it, while the file lands at the resolved
    // place, b.txt directly under the root.
    const auto dotted = store.write("hello", "a/../b.txt");
    EXPECT_EQ(dotted.relativePath, "a/../b.txt");
    EXPECT_EQ(test::readFile(folder / "root/b.txt"), "hello");
    EXPECT_EQ(store.read(dotted), "hello");

    const auto first = store.write("one", "notes/deep/a.json");
    EXPECT_EQ(first, (StoredFileRecord{"notes/deep/a.json", 3, SHA256::hex("one")}));
    const auto second = store.write("second", "notes/deep/a.json");
    EXPECT_EQ(second.byteCount, 6);
    EXPECT_EQ(store.read(second), "second");
    // A record describes one version of a file. After the replacement the older record expects 3
    // bytes and finds 6, so it no longer reads.
    EXPECT_TRUE(integrityMismatch(store, first));

    // Empty content is a valid file and not a missing one: it is stored, recorded with 0 bytes and
    // read back as empty.
    const auto empty = store.write("", "empty");
    EXPECT_EQ(empty.byteCount, 0);
    EXPECT_EQ(empty.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(store.read(empty), "");
    EXPECT_EQ(temporaryFiles(folder.path()), 0u);

    // Unknown keys are ignored when decoding and are not written back, so "later" is gone from the
    // encoded record.
    const StoredFileRecord fromJSONRecord =
        decodeJSON<StoredFileRecord>(JSON{{"relativePath", "x"}, {"byteCount", 1}, {"sha256", "ab"}, {"later", true}});
    EXPECT_EQ(fromJSONRecord, (StoredFileRecord{"x", 1, "ab"}));
    EXPECT_EQ(toJSON(fromJSONRecord), (JSON{{"relativePath", "x"}, {"byteCount", 1}, {"sha256", "ab"}}));
}

TEST(AtomicFileStore, ReadRefusesChangedContent) {
    TemporaryFolder folder;
    AtomicFileStore store(folder.path());
    const auto record = store.write("0123456789", "f.bin");

    // The digest is compared letter by letter in lower case; the same value in upper case does not
    // match.
    StoredFileRecord upper = record;
    for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(integrityMismatch(store, upper));

    test::writeFile(folder / "f.bin", "01234");
    EXPECT_TRUE(integrityMismatch(store, record)) << "truncated";
    // The length is still 10 bytes, so only the digest can reveal the changed last digit.
    test::writeFile(folder / "f.bin", "0123456780");
    EXPECT_TRUE(integrityMismatch(store, record)) << "same size, other bytes";
    EXPECT_EQ(test::readFile(folder / "f.bin"), "0123456780") << "the file stays in place";
    // The record expects 0 bytes, yet a missing file is still an error and is not taken for an
    // empty one.
    EXPECT_THROW(store.read({"missing.bin", 0, SHA256::hex("")}), FileError);
}

// A folder in the destination's place makes the rename fail after the temporary file was written.
TEST(AtomicFileStore, FailedWriteLeavesNoTemporaryFile) {
    TemporaryFolder folder;
    AtomicFileStore store(folder.path());
    test::writeFile(folder / "taken/inside.txt", "keep");
    EXPECT_THROW(store.write("new", "taken"), FileError);
    EXPECT_EQ(temporaryFiles(folder.path()), 0u);
    // The folder in the way must also survive with its content; a failed write may not clear the
    // destination first.
    EXPECT_EQ(test::readFile(folder / "taken/inside.txt"), "keep");
}
