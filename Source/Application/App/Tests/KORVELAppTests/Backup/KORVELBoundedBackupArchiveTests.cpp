/*
 * Exercises the bounded ZIP reader from raw bytes to extracted files, using archives built in
 * memory, by the zip tool and by Python. Most tests build an archive, save it in the fixture's
 * temporary folder, open it read-only and let the reader inspect it; the entries that inspection
 * returns are then passed to streaming, extraction or fingerprinting. Faults in the metadata must
 * show at inspection, while wrong content shows only once the bytes are read. Limits, a deadline
 * and a stop token are given when the reader is made, so testing another value takes a new reader.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Backup/KORVELBackupPathPolicy.h"
#include "Backup/KORVELBackupSetManifest.h"
#include "Backup/KORVELBoundedBackupArchive.h"
#include "Foundation/KORVELBackupError.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELPlatform/SystemUptime.h"
#include "KORVELTestSupport/Command.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/TestZipWriter.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Archive = KORVELBoundedBackupArchive;
using test::TestZipArchive;
using test::TestZipMember;
using test::writeFile;

// Many different structural faults share this one text, so a test that expects it proves the
// refusal but not which check caused it.
const std::string malformedText = "The backup manifest is invalid: Malformed ZIP metadata or overlapping member data.";
const std::string truncatedText = "The backup manifest is invalid: Truncated ZIP metadata.";

// The expected text comes from the same factory the reader's errors use, so these comparisons
// check which limit was named, not how the sentence is worded.
std::string limitText(const std::string& name) { return KORVELBackupError::limitExceeded(name).description(); }
std::string unsupported(const std::string& text) { return KORVELBackupError::unsupportedArchive(text).description(); }

// An archive file opened read-only for the reader; closed with the value.
class OpenArchive {
public:
    explicit OpenArchive(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenArchive() {
        // A failed open leaves -1 here, which must not be passed to close().
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would hold the same descriptor number and close it a second time, perhaps after the
    // system had given that number to another file.
    OpenArchive(const OpenArchive&) = delete;
    OpenArchive& operator=(const OpenArchive&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// The deadline is an absolute uptime fixed when the reader is made, so time spent between making
// and using it counts too. Negative seconds are raised to zero, which gives a deadline of right
// now. Only the descriptor number is handed over, so keep the OpenArchive alive for as long as the
// reader is in use.
Archive readerOn(const OpenArchive& file, const KORVELBackupLimits& limits = {}, std::stop_token stop = {}) {
    return Archive(file.fd(), limits, systemUptime() + std::max(limits.operationSeconds, 0.0), std::move(stop));
}

class KORVELBoundedBackupArchiveTests : public ::testing::Test {
protected:
    test::TemporaryFolder folder;
    int written = 0;

    // The counter gives every saved archive a path of its own, so one test can save several
    // without overwriting a file that is still open.
    fs::path save(const std::string& bytes) {
        const fs::path path = folder / ("archive-" + std::to_string(++written) + ".zip");
        writeFile(path, bytes);
        return path;
    }

    // The error text of making the reader and inspecting, or "" and the inspection.
    std::string inspectError(const std::string& bytes, const KORVELBackupLimits& limits = {}, Archive::Inspection* out = nullptr) {
        const OpenArchive file(save(bytes));
        try {
            // Making the reader stays inside the try block, as either the constructor or inspect()
            // may be the one that refuses the file.
            Archive reader = readerOn(file, limits);
            Archive::Inspection inspection = reader.inspect();
            // Filled only on success; after an error the caller's value is left as it was.
            if (out) *out = std::move(inspection);
            return "";
        } catch (const std::exception& error) {
            return error.what();
        }
    }
    std::string inspectError(const TestZipArchive& archive, const KORVELBackupLimits& limits = {}) {
        return inspectError(archive.build(), limits);
    }

    // Every member's bytes as streamed, by path; throws what the reader throws.
    std::map<std::string, std::string> streamAll(const fs::path& path, const KORVELBackupLimits& limits = {}) {
        const OpenArchive file(path);
        Archive reader = readerOn(file, limits);
        std::map<std::string, std::string> members;
        for (const Archive::Entry& entry : reader.inspect().entries) {
            std::string bytes;
            reader.stream(entry, [&](std::string_view chunk) { bytes += chunk; });
            // Entry paths come without the trailing slash of a folder, so it is put back here.
            // That keeps a folder apart from a file in the map: "dir/" is a folder, "dir" a file.
            members[entry.path + (entry.directory ? "/" : "")] = bytes;
        }
        return members;
    }
};

TestZipMember file(std::string name, std::string data = "x") {
    TestZipMember member;
    member.name = std::move(name);
    member.data = std::move(data);
    return member;
}

TestZipArchive archiveOf(std::vector<TestZipMember> members) {
    TestZipArchive archive;
    archive.members = std::move(members);
    return archive;
}

// Each input carries one fault, or is small enough that an earlier check must answer. The order
// matters: 101 bytes under a limit of 100 are refused for size before their content is considered.
TEST_F(KORVELBoundedBackupArchiveTests, StructureChecksNameTheFirstFault) {
    KORVELBackupLimits small;
    small.archiveBytes = 100;
    EXPECT_EQ(inspectError(std::string(101, 'P'), small), limitText("Compressed archive"));
    // The end record of a ZIP takes at least 22 bytes. With 21 the file is too short to be one,
    // while with 22 there is room for the record but no signature, hence the different text.
    EXPECT_EQ(inspectError(std::string(21, '\0')), "This backup archive format is unsupported. Not a ZIP archive.");
    EXPECT_EQ(inspectError(std::string(22, '\0')), "This backup archive format is unsupported. Only ZIP archives are supported.");

    // An archive with no members is valid: it gives an empty list and zero bytes, not an error.
    Archive::Inspection empty;
    EXPECT_EQ(inspectError(TestZipArchive{}.build(), {}, &empty), "");
    EXPECT_TRUE(empty.entries.empty());
    EXPECT_EQ(empty.expandedBytes, 0u);

    TestZipArchive stray = archiveOf({file("a")});
    // The end record must finish exactly at the end of the file, so even one extra byte hides it.
    stray.trailing = "!";
    EXPECT_EQ(inspectError(stray), unsupported("ZIP end record is missing or truncated."));

    // Saturated counts tell a reader to look for a ZIP64 locator in the 20 bytes before the end
    // record. With a member present those bytes exist but hold something else, so the locator is
    // called invalid. Without members the end record starts at offset 0 and looking back would
    // leave the file.
    TestZipArchive saturatedLate = archiveOf({file("a")});
    saturatedLate.saturatedCountsWithoutLocator = true;
    EXPECT_EQ(inspectError(saturatedLate), unsupported("Invalid or multi-disk ZIP64 locator."));
    TestZipArchive saturatedEarly;
    saturatedEarly.saturatedCountsWithoutLocator = true;
    EXPECT_EQ(inspectError(saturatedEarly), malformedText) << "an end record below offset 20 has no room for a locator";

    TestZipArchive disk = archiveOf({file("a")});
    disk.endDisk = 1;
    EXPECT_EQ(inspectError(disk), unsupported("Multi-disk ZIP archives are unsupported."));
    TestZipMember onDiskTwo = file("a");
    onDiskTwo.disk = 2;
    EXPECT_EQ(inspectError(archiveOf({onDiskTwo})), unsupported("Multi-disk ZIP archives are unsupported."));

    // The first pair sets the encryption flag on a stored member. The others leave the flags clear
    // and name methods other than 0 (stored) and 8 (deflate), the two that the rest of the tests
    // read.
    for (const auto& [flags, method] : std::vector<std::pair<std::uint16_t, std::uint16_t>>{{1, 0}, {0, 12}, {0, 14}, {0, 93}}) {
        TestZipMember member = file("a");
        member.flags = flags;
        member.method = method;
        EXPECT_EQ(inspectError(archiveOf({member})), unsupported("Encrypted or unsupported ZIP compression.")) << flags << " " << method;
    }

    // Flag 0x800 declares the name to be UTF-8, but a lone 0xE9 byte at the end is an unfinished
    // sequence. The reader must refuse it rather than fall back to the older code page, which it
    // uses only when the flag is clear.
    TestZipMember invalidUTF8 = file("caf\xE9");
    invalidUTF8.flags = 0x800;
    EXPECT_EQ(inspectError(archiveOf({invalidUTF8})), unsupported("Invalid ZIP filename encoding."));
    Archive::Inspection dos;
    EXPECT_EQ(inspectError(archiveOf({file("\x82")}).build(), {}, &dos), "");
    ASSERT_EQ(dos.entries.size(), 1u);
    EXPECT_EQ(dos.entries[0].path, "\u00E9") << "code page 437 without the UTF-8 flag";

    TestZipMember pastDirectory = file("a");
    pastDirectory.centralExtra = std::string("\x01\x00\x10\x00", 4);  // a ZIP64 record claiming 16 bytes it lacks
    EXPECT_EQ(inspectError(archiveOf({pastDirectory})), truncatedText);
}

// Names are refused, never repaired: the error repeats the path exactly as given, so for "" the
// text ends right after the colon and space. Catching the error by hand lets the test compare that
// text, and ADD_FAILURE reports a path that got through without ending the loop.
TEST_F(KORVELBoundedBackupArchiveTests, PathPolicyRefusesUnsafeNamesAsWritten) {
    const std::vector<std::string> refused = {"", "/", "/a", "a//b", "a//", "a/./b", "a/../b", "..", "a\\b", "a\tb", "a\u200Bb"};
    for (const std::string& path : refused) {
        try {
            KORVELBackupPathPolicy::validate(path);
            ADD_FAILURE() << "accepted \"" << path << "\"";
        } catch (const KORVELBackupError& error) {
            EXPECT_EQ(error.description(), "The backup contains an unsafe path: " + path);
        }
    }
    // One trailing slash marks a folder and is allowed, unlike the doubled one in "a//". Three
    // dots are an ordinary name; only "." and ".." as whole components are refused.
    for (const std::string path : {"a/b", "a/b/", "a/.../b", ".x"}) EXPECT_NO_THROW(KORVELBackupPathPolicy::validate(path)) << path;
    // The reader applies the same rules to stored names.
    EXPECT_EQ(inspectError(archiveOf({file("a/../b")})), "The backup contains an unsafe path: a/../b");
}

TEST_F(KORVELBoundedBackupArchiveTests, NamesEqualUnderCaseAndNormalisationCollide) {
    struct Case {
        std::string first;
        std::string second;
    };
    // The later of the two names is the one reported. In the last row the files differ, but their
    // parent folders differ only in case and would merge on a file system that ignores case.
    const std::vector<Case> cases = {
        {"A", "a"},
        {"\u00E9", "e\u0301"},
        {"Dir/x", "dir/y"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(inspectError(archiveOf({file(c.first), file(c.second)})), "The backup contains an unsafe path: " + c.second) << c.second;
    }
    // The same parent spelled identically is simply shared and is no collision.
    EXPECT_EQ(inspectError(archiveOf({file("Dir/x"), file("Dir/y")})), "");

    // Both bounds are probed from each side: 1023 bytes pass and 1024 do not, 64 components pass
    // and 65 do not. The deep path is only 64 + 63 = 127 bytes long, so its refusal can come from
    // depth alone.
    const std::string depthText = limitText("ZIP path length or depth");
    EXPECT_EQ(inspectError(archiveOf({file(std::string(1023, 'n'))})), "");
    EXPECT_EQ(inspectError(archiveOf({file(std::string(1024, 'n'))})), depthText);
    std::string deep;
    for (int i = 0; i < 64; ++i) deep += (i ? "/c" : "c");
    EXPECT_EQ(inspectError(archiveOf({file(deep)})), "");
    EXPECT_EQ(inspectError(archiveOf({file(deep + "/c")})), depthText);
}

TEST_F(KORVELBoundedBackupArchiveTests, OnlyPlainFilesAndEmptyFoldersPass) {
    struct Case {
        std::string name;
        std::uint32_t external;
        std::string data;
        bool passes;
    };
    // The upper 16 bits of the external attributes hold the Unix mode and bit 0x10 is the DOS
    // folder flag. A regular file is refused if it is executable or if the DOS flag calls it a
    // folder while its name has no slash; a folder is refused if it has content. Attributes of
    // zero say nothing about the type, and the member then counts as a plain file.
    const std::vector<Case> cases = {
        {"tool", 0100755u << 16, "x", false},
        {"link", 0120777u << 16, "target", false},
        {"dir/", 0040755u << 16, "x", false},
        {"dos", (0100644u << 16) | 0x10, "x", false},
        {"plain", 0100644u << 16, "x", true},
        {"folder/", (0040755u << 16) | 0x10, "", true},
        {"untyped", 0, "x", true},
    };
    for (const Case& c : cases) {
        TestZipMember member = file(c.name, c.data);
        member.externalAttributes = c.external;
        EXPECT_EQ(inspectError(archiveOf({member})), c.passes ? "" : "The backup contains an unsupported entry: " + c.name) << c.name;
    }
    // "a/b" cannot be both a file and the folder that holds "c", although the two names are
    // different and each is fine by itself.
    EXPECT_EQ(inspectError(archiveOf({file("a/b"), file("a/b/c")})), malformedText) << "a file that is also a parent";
}

TEST_F(KORVELBoundedBackupArchiveTests, CountsAndSizesAreHeldToTheirLimits) {
    KORVELBackupLimits limits;
    limits.entryCount = 1;
    EXPECT_EQ(inspectError(archiveOf({file("a"), file("b")}), limits), limitText("ZIP entry count or directory metadata"));

    limits = {};
    // With a bound of 4, five bytes are enough to be refused. The rule covers a manifest or
    // settings/settings.json directly beneath one top folder, whatever the case of the letters.
    limits.jsonBytes = 4;
    const std::string five(5, 's');
    EXPECT_EQ(inspectError(archiveOf({file("x/settings/settings.json", five)}), limits),
              "The backup exceeds the permitted manifest or settings json limit. Existing application data has not been restored.");
    EXPECT_EQ(inspectError(archiveOf({file("x/Manifest.JSON", five)}), limits), limitText("Manifest or settings JSON"));
    // A data backup's manifest carries whole Sessions and has a bound of its own.
    limits.dataManifestBytes = 8;
    // Eight bytes exceed the general JSON bound of 4 but just meet the data manifest's own bound
    // of 8; nine exceed both. The wider bound is for that manifest only, so the settings file in
    // the same backup is still held to 4.
    EXPECT_EQ(inspectError(archiveOf({file("KORVEL-Data-Backup/manifest.json", std::string(8, 's'))}), limits), "");
    EXPECT_EQ(inspectError(archiveOf({file("korvel-data-backup/MANIFEST.json", std::string(9, 's'))}), limits),
              limitText("Manifest or settings JSON"));
    EXPECT_EQ(inspectError(archiveOf({file("KORVEL-Data-Backup/settings/settings.json", five)}), limits), limitText("Manifest or settings JSON"));
    // The same or similar names at another depth, or another name beside the settings file, are
    // ordinary members, so five bytes pass despite the bound of 4.
    EXPECT_EQ(inspectError(archiveOf({file("x/y/settings.json", five), file("manifest.json", five), file("x/settings/other.json", five)}), limits),
              "");

    // Limits return to their defaults before each new case, so that only the limit under test can
    // be the cause.
    limits = {};
    limits.memberBytes = 4;
    EXPECT_EQ(inspectError(archiveOf({file("big", five)}), limits), limitText("Expanded member"));
    limits = {};
    // Each member's 5 bytes fit under 9, but their sum of 10 does not: this limit applies to the
    // whole archive.
    limits.expandedBytes = 9;
    EXPECT_EQ(inspectError(archiveOf({file("a", five), file("b", five)}), limits), limitText("Byte count"));
}

TEST_F(KORVELBoundedBackupArchiveTests, LocalAndCentralRecordsThatDisagreeAreMalformed) {
    // Two central entries on one local record.
    TestZipMember second = file("c");
    second.name = "c";
    second.sharedLocalOffset = 0;
    second.localName = "a";
    EXPECT_EQ(inspectError(archiveOf({file("a"), second})), malformedText);

    // Two members each valid alone whose ranges overlap: the second's local header lies inside
    // the first's stored data.
    TestZipMember inner = file("inner", "payload");
    TestZipArchive innerOnly = archiveOf({inner});
    const std::string innerBytes = innerOnly.build();
    // The local record of the inner member starts the archive and is 42 bytes long: a fixed header
    // of 30, the 5 letters of "inner" and the 7 of "payload".
    const std::string innerLocal = innerBytes.substr(0, 30 + 5 + 7);
    TestZipMember outer = file("outer", "head" + innerLocal + "tail");
    TestZipMember nested = inner;
    // This gives 39, the offset of the copied header within the outer member. The outer record
    // spans bytes 0 to 85 and the inner one 39 to 81. Both headers agree with their central
    // entries, so only a comparison of ranges can reveal the overlap.
    nested.sharedLocalOffset = 30 + 5 + 4;  // past the outer local header and "head"
    EXPECT_EQ(inspectError(archiveOf({outer, nested})), malformedText);

    // Each change alters one fact about a one-byte stored member, mostly in the local header
    // alone, so that it contradicts the central directory. The reader must compare every one of
    // these fields, as taking either record at its word would let a lie through.
    const std::vector<std::function<void(TestZipMember&)>> lies = {
        [](TestZipMember& m) { m.localName = "b"; },
        [](TestZipMember& m) { m.localCompressedBytes = 2; },
        [](TestZipMember& m) { m.localExpandedBytes = 2; },
        [](TestZipMember& m) { m.localCRC = 7; },
        [](TestZipMember& m) { m.localFlags = 0x2; },
        [](TestZipMember& m) {
            m.method = 8;
            m.localMethod = 0;
        },
        [](TestZipMember& m) { m.expandedBytes = 2; },  // stored, yet sizes differ
    };
    for (std::size_t i = 0; i < lies.size(); ++i) {
        TestZipMember member = file("a");
        lies[i](member);
        EXPECT_EQ(inspectError(archiveOf({member})), malformedText) << "lie " << i;
    }
    // Flag 0x8 says that the CRC and sizes follow the data, so writers leave zeros in the local
    // header. Without the flag such zeros would be a mismatch like those above; with it, the
    // central values alone count.
    TestZipMember described = file("a", "described");
    described.flags = 0x8;
    described.localCRC = 0;
    described.localCompressedBytes = 0;
    described.localExpandedBytes = 0;
    EXPECT_EQ(inspectError(archiveOf({described})), "") << "a data descriptor member has no local sizes to compare";
}

TEST_F(KORVELBoundedBackupArchiveTests, StreamingProvesSizeAndCRC) {
    // A deflate member that declares 1 KiB and inflates to 1 GiB.
    {
        z_stream z{};
        // The negative window size makes zlib write bare deflate data with no header or checksum
        // of its own, which is the form ZIP members hold.
        ASSERT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
        const std::string zeros(1 << 20, '\0');
        std::string compressed;
        std::string out(1 << 16, '\0');
        // 1024 rounds of 1 MiB make 1 GiB while only one block of zeros is held in memory.
        // deflate() moves next_in forward, so each round points it back at the start. The inner
        // loop repeats while the output buffer comes back full, because more output may be
        // waiting. Only the last round passes Z_FINISH, which ends the stream.
        for (int i = 0; i < 1024; ++i) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
            z.avail_in = static_cast<uInt>(zeros.size());
            const int flush = i == 1023 ? Z_FINISH : Z_NO_FLUSH;
            do {
                z.next_out = reinterpret_cast<Bytef*>(out.data());
                z.avail_out = static_cast<uInt>(out.size());
                deflate(&z, flush);
                compressed.append(out.data(), out.size() - z.avail_out);
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
        TestZipMember bomb = file("bomb");
        bomb.method = 8;
        // The real compressed bytes go in as they are, while the 1024 zeros in data supply the
        // size that the headers declare. Inspection accepts this, as it sees only the headers.
        bomb.storedData = compressed;
        bomb.data = std::string(1024, '\0');
        const OpenArchive archive(save(archiveOf({bomb}).build()));
        Archive reader = readerOn(archive);
        const auto entries = reader.inspect().entries;
        std::uint64_t delivered = 0;
        try {
            reader.stream(entries.at(0), [&](std::string_view bytes) { delivered += bytes.size(); });
            ADD_FAILURE() << "the bomb streamed";
        } catch (const KORVELBackupError& error) {
            EXPECT_EQ(error, KORVELBackupError::limitExceeded("Byte count"));
        }
        // The count must stop at the declared size: the consumer never gets a byte beyond 1024,
        // even though the error is raised only while streaming.
        EXPECT_LE(delivered, 1024u);
    }

    // The CRC can be judged only after the last byte, so the consumer has already received
    // everything when the error comes. Code that uses stream() must treat the bytes as unproven
    // until the call returns.
    TestZipMember wrongCRC = file("a/wrong", "every byte arrives");
    wrongCRC.crc = 1234;
    const OpenArchive archive(save(archiveOf({wrongCRC}).build()));
    Archive reader = readerOn(archive);
    const auto entries = reader.inspect().entries;
    std::string delivered;
    try {
        reader.stream(entries.at(0), [&](std::string_view bytes) { delivered += bytes; });
        ADD_FAILURE() << "a wrong CRC streamed";
    } catch (const KORVELBackupError& error) {
        EXPECT_EQ(error.description(), "Backup integrity verification failed for a/wrong.");
    }
    EXPECT_EQ(delivered, "every byte arrives");

    const std::string text = "deflated text, deflated text, deflated text";
    const std::string deflated = test::rawDeflate(text);
    // The declared size and CRC match the text in both cases, so the fault lies in the compressed
    // data: one has bytes left over after the deflate stream ends, the other stops 3 bytes short
    // of its end.
    for (const std::string& damaged : {deflated + "extra", deflated.substr(0, deflated.size() - 3)}) {
        TestZipMember member = file("d", text);
        member.method = 8;
        member.storedData = damaged;
        // The inner catch checks the wording and throws again, so that EXPECT_THROW can also prove
        // that an error was raised at all.
        EXPECT_THROW(
            {
                try {
                    streamAll(save(archiveOf({member}).build()));
                } catch (const KORVELBackupError& error) {
                    EXPECT_EQ(error.description(), "Backup integrity verification failed for d.");
                    throw;
                }
            },
            KORVELBackupError);
    }
    TestZipMember good = file("d", text);
    good.method = 8;
    EXPECT_EQ(streamAll(save(archiveOf({good}).build())).at("d"), text);
}

TEST_F(KORVELBoundedBackupArchiveTests, ArchivesOfRealWritersStreamByteIdentical) {
    const std::map<std::string, std::string> tree = {
        {"Root/R\u00E9sum\u00E9 \u6771\u4EAC.pdf", std::string(200000, 'p') + "end"},
        {"Root/notes/a.txt", "alpha"},
        {"Root/empty.txt", ""},
    };
    for (const auto& [path, bytes] : tree) writeFile(folder / "tree" / path, bytes);
    // One run deflates and the other, with -0, stores. Recursion makes zip write an entry for each
    // folder too, which is why "Root/notes/" is expected with no bytes. The tree mixes an empty
    // file, a name beyond ASCII and a file of 200003 bytes.
    for (const std::string options : {"-r -q -X", "-r -q -X -0"}) {
        const fs::path zipped = folder / ("zip" + std::to_string(++written) + ".zip");
        test::runCommand("cd " + test::shellQuoted(folder / "tree") + " && /usr/bin/zip " + options + " " + test::shellQuoted(zipped) + " Root", "");
        const auto members = streamAll(zipped);
        for (const auto& [path, bytes] : tree) EXPECT_EQ(members.at(path), bytes) << options << " " << path;
        EXPECT_EQ(members.at("Root/notes/"), "");
    }

    // The first argument picks the layout and the second the target, where "-" means standard
    // output. Mode "many" writes 65536 members, one more than the 16-bit count of the plain end
    // record can hold, so ZIP64 end records are needed. Mode "zip64" forces the wide size fields
    // onto a member of only 100000 bytes, which tests them without a huge file.
    const std::string python = R"PY(
import sys, zipfile
mode, target = sys.argv[1], sys.argv[2]
out = sys.stdout.buffer if target == "-" else open(target, "wb")
method = zipfile.ZIP_DEFLATED if mode in ("deflated", "pipe") else zipfile.ZIP_STORED
with zipfile.ZipFile(out, "w", compression=method) as archive:
    if mode == "many":
        for i in range(65536):
            archive.writestr("m/%05d" % i, str(i))
    elif mode == "zip64":
        with archive.open("big.bin", "w", force_zip64=True) as member:
            member.write(b"z" * 100000)
    else:
        archive.writestr("dir/", b"")
        archive.writestr("dir/one.txt", b"one " * 5000)
        archive.writestr("two.bin", bytes(range(256)) * 40)
)PY";
    writeFile(folder / "write.py", python);
    const std::string script = test::shellQuoted(folder / "write.py");
    // Must mirror what the script writes in its last branch: a folder, 20000 bytes of repeated
    // text, and all 256 byte values 40 times over, 10240 bytes in all. The whole maps are
    // compared, so a surplus member fails as well as a missing one.
    const std::map<std::string, std::string> plain = {
        {"dir/", ""}, {"dir/one.txt", test::repeated("one ", 5000)}, {"two.bin", [] {
             std::string s;
             for (int r = 0; r < 40; ++r)
                 for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
             return s;
         }()}};
    for (const std::string mode : {"stored", "deflated"}) {
        const fs::path target = folder / (mode + ".zip");
        test::runCommand("/usr/bin/python3 " + script + " " + mode + " " + test::shellQuoted(target), "");
        EXPECT_EQ(streamAll(target), plain) << mode;
    }
    const fs::path piped = folder / "pipe.zip";
    // The writer sees a pipe it cannot seek, so it writes data descriptors.
    test::runCommand("(/usr/bin/python3 " + script + " pipe - | cat > " + test::shellQuoted(piped) + ")", "");
    // Byte 6 is the low byte of the flags in the first local header. Without this check the test
    // would still pass if the writer stopped using descriptors, and would no longer cover them.
    ASSERT_NE(test::readFile(piped).at(6) & 0x8, 0) << "the first member has a data descriptor";
    EXPECT_EQ(streamAll(piped), plain);

    const fs::path zip64 = folder / "zip64.zip";
    test::runCommand("/usr/bin/python3 " + script + " zip64 " + test::shellQuoted(zip64), "");
    EXPECT_EQ(streamAll(zip64).at("big.bin"), std::string(100000, 'z'));

    const fs::path many = folder / "many.zip";
    test::runCommand("/usr/bin/python3 " + script + " many " + test::shellQuoted(many), "");
    const OpenArchive manyFile(many);
    Archive reader = readerOn(manyFile);
    const auto entries = reader.inspect().entries;
    ASSERT_EQ(entries.size(), 65536u);
    std::string last;
    // Only the last member is streamed, which is enough to show that entries beyond the 16-bit
    // range keep their order and point at the right data.
    reader.stream(entries.back(), [&](std::string_view bytes) { last += bytes; });
    EXPECT_EQ(entries.back().path, "m/65535");
    EXPECT_EQ(last, "65535");

    // A member with ZIP64 fields and an ordinary one share an archive whose end record is ZIP64
    // too, so the reader has to decide member by member. streamAll reads both, so a failure on
    // "narrow" would surface as well.
    TestZipMember wide = file("wide", "through ZIP64 extras");
    wide.zip64 = true;
    TestZipArchive written64 = archiveOf({wide, file("narrow")});
    written64.zip64End = true;
    EXPECT_EQ(streamAll(save(written64.build())).at("wide"), "through ZIP64 extras");
}

// lstat() looks at the item itself, so a link would not be mistaken for its target. The mask drops
// the file type and keeps the permission and special bits. If the call fails, the zeroed struct
// gives mode 0, which matches none of the expected modes.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST_F(KORVELBoundedBackupArchiveTests, ExtractionCreatesPrivateItemsBeneathTheDestinationOnly) {
    TestZipMember folderMember = file("a/", "");
    // The archive asks for mode 0755, yet the folder must come out as 0700: stored permissions are
    // not applied. "a/b" has no entry of its own and is created as a parent with the same private
    // mode.
    folderMember.externalAttributes = 0040755u << 16;
    TestZipMember deflated = file("a/b/c.txt", "deflated content");
    deflated.method = 8;
    const fs::path path = save(archiveOf({folderMember, file("a/b/plain.txt", "plain"), deflated}).build());
    const fs::path out = folder / "out";
    fs::create_directories(out);
    {
        const OpenArchive archive(path);
        Archive reader = readerOn(archive);
        const auto entries = reader.inspect().entries;
        std::vector<std::uint64_t> progress;
        reader.extract(entries, out, [&](std::uint64_t total) { progress.push_back(total); });
        EXPECT_EQ(test::readFile(out / "a" / "b" / "plain.txt"), "plain");
        EXPECT_EQ(test::readFile(out / "a" / "b" / "c.txt"), "deflated content");
        EXPECT_EQ(modeOf(out / "a" / "b" / "plain.txt"), 0600u);
        EXPECT_EQ(modeOf(out / "a"), 0700u);
        EXPECT_EQ(modeOf(out / "a" / "b"), 0700u);
        ASSERT_FALSE(progress.empty());
        // Progress reports a running total of expanded bytes: 5 for "plain" and 16 for "deflated
        // content", so it ends at 21.
        EXPECT_EQ(progress.back(), 5u + 16u);

        // Again into the same folder: the existing file is refused and kept.
        writeFile(out / "a" / "b" / "plain.txt", "mine");
        try {
            reader.extract({entries[1]}, out, nullptr);
            ADD_FAILURE() << "an existing file was replaced";
        } catch (const KORVELBackupError& error) {
            EXPECT_EQ(error, KORVELBackupError::integrityFailure("a/b/plain.txt"));
        }
        EXPECT_EQ(test::readFile(out / "a" / "b" / "plain.txt"), "mine");
    }

    // A link planted on the way is never followed.
    const fs::path planted = folder / "planted";
    fs::create_directories(planted);
    fs::create_directories(folder / "elsewhere");
    fs::create_directory_symlink(folder / "elsewhere", planted / "a");
    {
        const OpenArchive archive(save(archiveOf({file("a/b", "escaped")}).build()));
        Archive reader = readerOn(archive);
        // Any exception type will do here; what counts is the check below that nothing was written
        // through the link.
        EXPECT_ANY_THROW(reader.extract(reader.inspect().entries, planted, nullptr));
    }
    EXPECT_TRUE(fs::is_empty(folder / "elsewhere"));

    std::stop_source stop;
    const OpenArchive archive(path);
    Archive cancellable = readerOn(archive, {}, stop.get_token());
    const auto entries = cancellable.inspect().entries;
    // The stop comes after inspection, so extraction itself must notice it. The destination still
    // holds the files from above, and the expected CancellationError shows that the stop is seen
    // before the clash with them.
    stop.request_stop();
    EXPECT_THROW(cancellable.extract(entries, folder / "out", nullptr), CancellationError);

    KORVELBackupLimits instant;
    // Zero seconds puts the deadline at the moment the reader is made. Making it must still
    // succeed, as that happens outside the try block; inspect() is the call that has to find the
    // time used up.
    instant.operationSeconds = 0;
    Archive expired = readerOn(archive, instant);
    try {
        (void)expired.inspect();
        ADD_FAILURE() << "inspected after the deadline";
    } catch (const KORVELBackupError& error) {
        EXPECT_EQ(error.description(), "The backup operation exceeded its time limit. Existing application data has not been restored.");
    }
}

TEST_F(KORVELBoundedBackupArchiveTests, FingerprintHashesTheExactInnerManifest) {
    const std::string manifest = R"({"kind":"KORVEL_MODEL_BACKUP"})";
    const fs::path path = save(archiveOf({file("KORVEL-Model-Backup/manifest.json", manifest), file("KORVEL-Model-Backup/Model/w.bin", "w")}).build());
    // Entries passed in replace the reader's own inspection. That lets a test reach the checks
    // inside fingerprint() for archives that inspect() would already refuse under the same limits.
    const auto fingerprintOf = [](const fs::path& at, KORVELBackupSetManifest::Kind kind, const KORVELBackupLimits& limits = {},
                                  std::optional<std::vector<Archive::Entry>> entries = std::nullopt) {
        const OpenArchive archive(at);
        Archive reader = readerOn(archive, limits);
        const auto listed = entries ? *entries : reader.inspect().entries;
        return KORVELBackupSetManifest::fingerprint(at, kind, reader, listed);
    };
    const auto first = fingerprintOf(path, KORVELBackupSetManifest::Kind::model);
    EXPECT_EQ(first.filename, path.filename().string());
    EXPECT_EQ(first.kind, KORVELBackupSetManifest::Kind::model);
    EXPECT_EQ(first.archiveBytes, fs::file_size(path));
    // The digest covers the manifest's stored bytes exactly, so even a change of spacing in the
    // JSON would give another fingerprint.
    EXPECT_EQ(first.manifestSHA256, SHA256::hex(manifest));
    EXPECT_EQ(fingerprintOf(path, KORVELBackupSetManifest::Kind::model), first);
    const fs::path renamed = folder / "renamed.zip";
    fs::copy_file(path, renamed);
    auto moved = fingerprintOf(renamed, KORVELBackupSetManifest::Kind::model);
    EXPECT_EQ(moved.filename, "renamed.zip");
    EXPECT_NE(moved, first);
    // Once the name is set back the two are equal, which proves that a renamed copy differs in its
    // filename and in nothing else.
    moved.filename = first.filename;
    EXPECT_EQ(moved, first);

    const std::string missing = "The backup manifest is invalid: The archive does not contain the expected backup manifest.";
    const auto refusal = [&](const fs::path& at, KORVELBackupSetManifest::Kind kind, const KORVELBackupLimits& limits = {},
                             std::optional<std::vector<Archive::Entry>> entries = std::nullopt) {
        try {
            (void)fingerprintOf(at, kind, limits, std::move(entries));
            return std::string("accepted");
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    };
    // Each kind looks for its manifest under its own top folder, so a settings backup is not
    // accepted as a model one. The folder's case must match here, unlike in the reader's JSON
    // limit, and an empty manifest counts as a missing one.
    const fs::path settings = save(archiveOf({file("KORVEL-System-Settings-Backup/manifest.json", manifest)}).build());
    EXPECT_EQ(refusal(settings, KORVELBackupSetManifest::Kind::model), missing);
    EXPECT_EQ(fingerprintOf(settings, KORVELBackupSetManifest::Kind::settings).manifestSHA256, SHA256::hex(manifest));
    EXPECT_EQ(refusal(save(archiveOf({file("korvel-model-backup/manifest.json", manifest)}).build()), KORVELBackupSetManifest::Kind::model),
              missing);
    EXPECT_EQ(refusal(save(archiveOf({file("KORVEL-Model-Backup/manifest.json", "")}).build()), KORVELBackupSetManifest::Kind::model), missing);

    // One byte over the JSON limit: inspect() refuses it by its own limit, and entries given by
    // hand meet the fingerprint's.
    KORVELBackupLimits limits;
    limits.jsonBytes = manifest.size() - 1;
    EXPECT_EQ(refusal(path, KORVELBackupSetManifest::Kind::model, limits), limitText("Manifest or settings JSON"));
    const OpenArchive archive(path);
    // Listed under the default limits, so that the oversized manifest gets into the list. The next
    // call hands this list to a reader with the tight limit.
    const auto entries = readerOn(archive).inspect().entries;
    EXPECT_EQ(refusal(path, KORVELBackupSetManifest::Kind::model, limits, entries), missing);
    // A manifest of exactly the permitted size passes both checks, so the bound is inclusive.
    limits.jsonBytes = manifest.size();
    EXPECT_EQ(fingerprintOf(path, KORVELBackupSetManifest::Kind::model, limits).manifestSHA256, SHA256::hex(manifest));
}

}  // namespace
}  // namespace korvel
