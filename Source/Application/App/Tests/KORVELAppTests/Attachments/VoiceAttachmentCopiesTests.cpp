/*
 * Checks how files held by one Session are copied into another for Voice Chat, and that a refused
 * or cancelled call leaves nothing behind in the target. The fixture stores the sources with their
 * real digests, runs the service's asynchronous call on a one-thread pool, waits for it, and then
 * inspects the target's attachment folders and journal. Hooks let a test interfere at chosen
 * moments: before a source is opened, after a chunk is read, when caching is turned off, and
 * before a finished copy is moved into place. Several tests also compare the source Session's
 * digests before and after.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Attachments/AttachmentImportService.h"
#include "Attachments/CompanionVoiceAttachmentError.h"
#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/AttachmentProbeTesting.h"
#include "Support/Refusal.h"

using namespace korvel;
using namespace korvel::test;

namespace {

namespace fs = std::filesystem;
using Service = StorageRootAttachmentImportService;
using Attachments = std::vector<KORVELAcceptedAttachment>;

// Refusals are compared by their full text, so changing a message in the service also means
// changing it here.
constexpr const char* invalidMetadata =
    "A selected file has invalid or duplicate metadata. Reattach the file before starting Voice Chat.";
constexpr const char* unsafePath = "A selected file contains an unsafe managed path. Reattach the original file.";
constexpr const char* outsideStorage = "A selected file is outside managed Session storage.";
constexpr const char* cannotReserveCopy = "Voice Chat could not reserve its managed file copy.";

// Every file below `folder` with its SHA-256, by relative path.
std::map<std::string, std::string> digestsBelow(const fs::path& folder) {
    std::map<std::string, std::string> digests;
    // A folder that was never made gives an empty map, whereas the iterator below would throw on
    // it.
    if (!fs::exists(folder)) return digests;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) digests[fs::relative(entry.path(), folder).string()] = SHA256::hex(readFile(entry.path()));
    }
    return digests;
}

// `service` is built from the path of `root`, so `root` must stay declared before it. The copies
// run between the two Session ids `from` and `to`, which share this one root.
class VoiceAttachmentCopiesTests : public ::testing::Test {
protected:
    // A file that Session `from` holds, with its record.
    KORVELAcceptedAttachment held(const std::string& displayName, const std::string& bytes) {
        KORVELAcceptedAttachment attachment;
        attachment.id = UUID::random();
        attachment.displayName = displayName;
        attachment.declaredMIMEType = "audio/wav";
        attachment.byteCount = static_cast<std::int64_t>(bytes.size());
        attachment.contentSHA256 = SHA256::hex(bytes);
        attachment.extractedCharacterCount = 3;
        // The store accepts a single path component as a name, so "notes/today.txt" is stored as
        // "today.txt", while the attachment keeps the full display name.
        KORVELManagedAttachmentStorage::writeManagedCopy(root.path(), from, attachment.id, lastPathComponent(displayName), bytes);
        return attachment;
    }
    fs::path sourceFile(const KORVELAcceptedAttachment& attachment) const {
        return root.path() / "Sessions" / from.uuidString() / "Attachments" / attachment.id.uuidString() /
               lastPathComponent(attachment.displayName);
    }
    fs::path targetAttachments() const { return root.path() / "Sessions" / to.uuidString() / "Attachments"; }

    Attachments prepare(Attachments attachments, std::stop_token token = {}) {
        // The nullopt leaves the root to the service, which was built with one. wait() blocks the
        // test thread and throws what the call failed with, which refusal() turns into text.
        return start(caller, service.prepareVoiceAttachmentCopies(std::move(attachments), from, to, std::nullopt), std::move(token)).wait();
    }
    std::string refusal(Attachments attachments) {
        // An empty string means that nothing was refused, so a case expecting a message also fails
        // when the call unexpectedly succeeds.
        return refusalOf([&] { prepare(std::move(attachments)); });
    }
    // Nothing of any copy in the target Session: no attachment folder, no journal record.
    void expectNoCopies(const std::string& label) {
        // An empty Attachments or journal folder is accepted: a rollback has to remove the copies
        // and records, not the shared folders that hold them.
        EXPECT_TRUE(!fs::exists(targetAttachments()) || fs::is_empty(targetAttachments())) << label;
        const fs::path journal = root.path() / "Sessions" / to.uuidString() / "AttachmentCommitJournal";
        EXPECT_TRUE(!fs::exists(journal) || fs::is_empty(journal)) << label;
    }
    void resetTarget() { fs::remove_all(root.path() / "Sessions" / to.uuidString()); }

    TemporaryFolder root;
    UUID from = UUID::random();
    UUID to = UUID::random();
    Service service{root.path()};
    ThreadPool caller{1};
};

TEST_F(VoiceAttachmentCopiesTests, CopiesEachFileIntoANewFolderOfItsOwnWithAPendingRecord) {
    // An empty selection succeeds without creating even the target Session's folder.
    EXPECT_TRUE(prepare({}).empty());
    EXPECT_FALSE(fs::exists(root.path() / "Sessions" / to.uuidString()));

    const KORVELAcceptedAttachment greeting = held("greeting.wav", "RIFF greeting bytes");
    // Folders in the name: read from, and copied to, the last component.
    const KORVELAcceptedAttachment notes = held("notes/today.txt", "today's notes");
    // Taken after both files are stored and compared at the end, to show that the sources are
    // copied and not moved or altered.
    const auto sourceBefore = digestsBelow(root.path() / "Sessions" / from.uuidString());

    const Attachments copies = prepare({greeting, notes});
    ASSERT_EQ(copies.size(), 2u);
    const Attachments inputs{greeting, notes};
    std::vector<PendingAttachmentCommit> records = KORVELManagedAttachmentStorage::pendingAttachmentCommits(to, root.path());
    ASSERT_EQ(records.size(), 2u);
    // The copies come back in the order of the inputs, so both can be walked with one index.
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(inputs[i].displayName);
        EXPECT_NE(copies[i].id, inputs[i].id);
        // A copy may differ from its input in the id alone. With the input's id put back, the two
        // whole values must be equal.
        KORVELAcceptedAttachment sameID = copies[i];
        sameID.id = inputs[i].id;
        EXPECT_EQ(sameID, inputs[i]);

        const fs::path folder = targetAttachments() / copies[i].id.uuidString();
        const std::string name = lastPathComponent(inputs[i].displayName);
        std::vector<std::string> entries;
        for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path().filename().string());
        // One entry with the final name also shows that no temporary file stays beside the copy.
        EXPECT_EQ(entries, std::vector<std::string>{name});
        EXPECT_EQ(readFile(folder / name), readFile(sourceFile(inputs[i])));
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(fs::status(folder / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

        // Found by id, since the journal listing is not assumed to follow the order of the
        // selection. The ASSERT keeps the end iterator from being dereferenced.
        const auto record = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.attachmentID == copies[i].id; });
        ASSERT_NE(record, records.end());
        EXPECT_EQ(record->relativeFileName, name);
        EXPECT_EQ(record->contentSHA256, inputs[i].contentSHA256);
    }
    EXPECT_EQ(copies[1].displayName, "notes/today.txt");
    EXPECT_EQ(digestsBelow(root.path() / "Sessions" / from.uuidString()), sourceBefore);
}

TEST_F(VoiceAttachmentCopiesTests, RefusesInvalidOrRepeatedMetadataAndRemovesWhatItCopied) {
    const KORVELAcceptedAttachment first = held("first.wav", "first bytes");
    const KORVELAcceptedAttachment second = held("second.wav", "second bytes");
    struct Case {
        const char* name;
        std::function<Attachments()> selection;
    };
    // Puts the valid first file ahead of the changed second one. The refusal is caused by the
    // second, so the target ends up empty only if nothing of the first remains either.
    const auto changed = [&](std::function<void(KORVELAcceptedAttachment&)> change) {
        KORVELAcceptedAttachment copy = second;
        change(copy);
        return Attachments{first, copy};
    };
    // Each change is the smallest that breaks its rule. The upper-case digest, for example, still
    // has 64 hexadecimal digits, 63 of them the right ones, and fails for the letter case alone.
    const std::vector<Case> cases{
        {"repeated id", [&] { return changed([&](auto& a) { a.id = first.id; }); }},
        {"repeated digest", [&] { return changed([&](auto& a) { a.contentSHA256 = first.contentSHA256; }); }},
        {"no bytes", [&] { return changed([](auto& a) { a.byteCount = 0; }); }},
        {"upper-case digest", [&] { return changed([](auto& a) { a.contentSHA256 = SHA256::hex("second bytes").substr(0, 63) + "A"; }); }},
        {"63 digits", [&] { return changed([](auto& a) { a.contentSHA256.pop_back(); }); }},
        {"a last component ..", [&] { return changed([](auto& a) { a.displayName = "notes/.."; }); }},
        {"an empty name", [&] { return changed([](auto& a) { a.displayName = ""; }); }},
    };
    const auto sourceBefore = digestsBelow(root.path() / "Sessions" / from.uuidString());
    for (const Case& c : cases) {
        resetTarget();
        EXPECT_EQ(refusal(c.selection()), invalidMetadata) << c.name;
        expectNoCopies(c.name);
    }
    EXPECT_EQ(digestsBelow(root.path() / "Sessions" / from.uuidString()), sourceBefore);
}

TEST_F(VoiceAttachmentCopiesTests, RefusesASourceReachedThroughALink) {
    const std::string bytes = "voice memo";
    struct Case {
        const char* name;
        std::function<void(const KORVELAcceptedAttachment&)> arrange;
    };
    // Inside the storage root on purpose: a link is refused for being a link, even where its
    // target does not leave managed storage.
    const fs::path elsewhere = root.path() / "elsewhere";
    const std::vector<Case> cases{
        {"the attachment folder a link",
         [&](const KORVELAcceptedAttachment& a) {
             const fs::path folder = sourceFile(a).parent_path();
             fs::create_directories(elsewhere);
             // The real folder is moved and a link put in its place, so the same path still leads
             // to the right bytes and the digest would match.
             fs::rename(folder, elsewhere / "moved");
             fs::create_directory_symlink(elsewhere / "moved", folder);
         }},
        {"the file a link",
         [&](const KORVELAcceptedAttachment& a) {
             writeFile(elsewhere / "memo.wav", bytes);
             fs::remove(sourceFile(a));
             fs::create_symlink(elsewhere / "memo.wav", sourceFile(a));
         }},
    };
    for (const Case& c : cases) {
        fs::remove_all(elsewhere);
        resetTarget();
        // Stores the file under a new id each time, so the link left by the previous case is not
        // in the way.
        const KORVELAcceptedAttachment a = held("memo.wav", bytes);
        c.arrange(a);
        EXPECT_EQ(refusal({a}), unsafePath) << c.name;
        expectNoCopies(c.name);
    }

    // The storage root itself a link.
    TemporaryFolder parent;
    // Everything below the linked root is genuine, and only the root's own last component is a
    // link. It is handed in as an override, since the service itself was built with the real path.
    const fs::path linkedRoot = parent / "root";
    fs::create_directory_symlink(root.path(), linkedRoot);
    resetTarget();
    const KORVELAcceptedAttachment a = held("memo.wav", bytes);
    EXPECT_EQ(refusalOf([&] {
                  // The check has to come before any folder is made: through the link, a new
                  // target Session would appear in the real root, which the next line looks for.
                  start(caller, service.prepareVoiceAttachmentCopies({a}, from, to, linkedRoot)).wait();
              }),
              unsafePath);
    EXPECT_FALSE(fs::exists(root.path() / "Sessions" / to.uuidString()));
}

TEST_F(VoiceAttachmentCopiesTests, PathStepsRefuseLinkedRootsAndPathsOutsideIt) {
    TemporaryFolder parent;
    const fs::path linkedRoot = parent / "root";
    fs::create_directory_symlink(root.path(), linkedRoot);
    EXPECT_EQ(refusalOf([&] { Service::createVoiceManagedDirectory(linkedRoot / "Sessions" / "S", linkedRoot); }),
              "Managed Session storage is unavailable.");
    EXPECT_EQ(refusalOf([&] { Service::createVoiceManagedDirectory(parent / "other", root.path()); }),
              "Voice Chat could not reserve managed storage.");
    EXPECT_FALSE(fs::exists(parent / "other"));
    // The empty text means no refusal. Neither "a" nor "b" exists beforehand, so missing parents
    // are made as well.
    EXPECT_EQ(refusalOf([&] { Service::createVoiceManagedDirectory(root.path() / "a" / "b", root.path()); }), "");
    EXPECT_TRUE(fs::is_directory(root.path() / "a" / "b"));

    writeFile(parent / "outside.wav", "x");
    writeFile(root.path() / "a" / "inside.wav", "x");
    EXPECT_EQ(refusalOf([&] { Service::validateVoiceManagedPath(parent / "outside.wav", root.path(), true); }), outsideStorage);
    EXPECT_EQ(refusalOf([&] {
                  // The path begins with the root's own text, yet "a", ".." and ".." climb to the
                  // folder that contains the root, and the rest leads away from it. A plain
                  // comparison of prefixes would let it pass.
                  Service::validateVoiceManagedPath(root.path() / "a" / ".." / ".." / parent.path().filename() / "outside.wav", root.path(),
                                                    true);
              }),
              outsideStorage);
    EXPECT_EQ(refusalOf([&] { Service::validateVoiceManagedPath(root.path() / "a" / "inside.wav", root.path(), true); }), "");
    // The last argument decides whether a plain file is acceptable at the end of the path: the
    // same file passes with true and is refused with false.
    EXPECT_EQ(refusalOf([&] { Service::validateVoiceManagedPath(root.path() / "a" / "inside.wav", root.path(), false); }), unsafePath);
    // A read error is the file system's own.
    EXPECT_THROW(Service::validateVoiceManagedPath(root.path() / "a" / "missing.wav", root.path(), true), FileError);
}

TEST_F(VoiceAttachmentCopiesTests, ASourceThatChangedOrAnUnsafeCopyRollsBackEveryCopyOfTheCall) {
    const std::string bytes(3 * 1048576 + 11, 'v');  // several chunks
    // sourceUntouched is false where the hook itself alters the source during the call, as the
    // digests are then bound to differ.
    struct Case {
        const char* name;
        std::function<void(const fs::path& source)> before;  // on the second file, before the call
        std::function<void(VoiceAttachmentCopyHooks&, const fs::path& source)> hooks;
        std::string expected;
        bool sourceUntouched;
    };
    // Hooks fire for the first file too. Limiting the interference to the second means that there
    // is already work to roll back when it strikes.
    const auto second = [](const fs::path& source, const fs::path& path) { return path == source; };
    const std::vector<Case> cases{
        {"one byte longer", [&](const fs::path& s) { writeFile(s, bytes + "v"); }, {},
         "second.wav no longer matches its recorded file size or cannot be verified safely.", true},
        {"one byte shorter", [&](const fs::path& s) { writeFile(s, bytes.substr(1)); }, {},
         "second.wav no longer matches its recorded file size or cannot be verified safely.", true},
        {"other bytes of the same size", [&](const fs::path& s) { writeFile(s, std::string(bytes.size(), 'w')); }, {},
         "second.wav changed or failed verification while preparing Voice Chat.", true},
        {"grown during the read", {},
         [&](VoiceAttachmentCopyHooks& h, const fs::path& s) {
             // The length was right when the file was opened and grows only after a chunk has been
             // read, so a size check made before the read cannot notice it.
             h.afterReadingChunk = [s, second](const fs::path& path, std::uint64_t) {
                 if (second(s, path)) std::ofstream(path, std::ios::app) << "more";
             };
         },
         "second.wav changed while preparing Voice Chat.", false},
        {"swapped for a link before the open", {},
         [&](VoiceAttachmentCopyHooks& h, const fs::path& s) {
             // The twin has identical bytes and sits in the same folder, so neither size nor
             // digest would give the swap away; the open itself has to refuse the link.
             h.beforeOpeningSource = [s, second, bytes](const fs::path& path) {
                 if (!second(s, path)) return;
                 writeFile(path.parent_path() / "twin.wav", bytes);
                 fs::remove(path);
                 fs::create_symlink("twin.wav", path);
             };
         },
         "second.wav could not be opened safely. Reattach it before starting Voice Chat.", false},
        {"caching refused for the copy", {},
         [&](VoiceAttachmentCopyHooks& h, const fs::path&) {
             // The counter is shared because std::function copies what it holds: with a plain int,
             // each copy of the hook would count for itself.
             auto calls = std::make_shared<int>(0);
             // Returns an errno value, with 0 for success. Because && stops early, only calls for
             // a copy are counted, and the second of those fails.
             h.uncachedIO = [calls](int, bool isCopy) { return isCopy && ++*calls == 2 ? EINVAL : 0; };
         },
         "Voice Chat could not prepare uncached file copying.", true},
        {"caching refused for the source", {},
         [&](VoiceAttachmentCopyHooks& h, const fs::path&) {
             auto calls = std::make_shared<int>(0);
             // The mirror case: calls for sources are counted, and the second one belongs to
             // second.wav, as the expected message shows.
             h.uncachedIO = [calls](int, bool isCopy) { return !isCopy && ++*calls == 2 ? EINVAL : 0; };
         },
         "second.wav no longer matches its recorded file size or cannot be verified safely.", true},
        {"a destination file appearing before the move", {},
         [&](VoiceAttachmentCopyHooks& h, const fs::path&) {
             // A file takes the destination's name at the last moment. The move must refuse to
             // overwrite it, and since no attachment folder may remain, the intruder goes with the
             // folder made for that copy.
             h.beforePublishing = [](const fs::path& destination) {
                 if (destination.filename() == "second.wav") writeFile(destination, "squatter");
             };
         },
         cannotReserveCopy, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root.path() / "Sessions");
        // The prefix gives the first file another digest. With equal bytes the pair would be
        // refused as repeated metadata before any copying began.
        const KORVELAcceptedAttachment first = held("first.wav", "first " + bytes);
        const KORVELAcceptedAttachment secondFile = held("second.wav", bytes);
        const fs::path source = sourceFile(secondFile);
        // Runs after the file was stored, so the record still has the size and digest of the
        // original bytes.
        if (c.before) c.before(source);
        VoiceAttachmentCopyHooks hooks;
        if (c.hooks) c.hooks(hooks, source);
        // Set in every round, even when empty, since otherwise the hooks of the previous case
        // would stay active.
        service.setVoiceCopyHooks(hooks);
        // Taken after `before` has altered the file: what must stay the same is the state that the
        // call found, not the one first stored.
        const auto sourceBefore = digestsBelow(root.path() / "Sessions" / from.uuidString());

        EXPECT_EQ(refusal({first, secondFile}), c.expected);
        expectNoCopies(c.name);
        if (c.sourceUntouched) {
            EXPECT_EQ(digestsBelow(root.path() / "Sessions" / from.uuidString()), sourceBefore);
        }
    }
}

TEST_F(VoiceAttachmentCopiesTests, CancellingDuringTheSecondFileLeavesNoCopyOfAny) {
    const std::string bytes(2 * 1048576, 'c');
    // The leading letter keeps the three digests apart, as a repeated digest would be refused.
    const Attachments selection{held("a.wav", "a" + bytes), held("b.wav", "b" + bytes), held("c.wav", "c" + bytes)};
    std::stop_source stop;
    VoiceAttachmentCopyHooks hooks;
    hooks.afterReadingChunk = [&](const fs::path& path, std::uint64_t) {
        // Stops in the middle of b.wav, with a.wav ahead of it in the selection and c.wav still to
        // come, so finished, partial and unstarted files are covered at once.
        if (path.filename() == "b.wav") stop.request_stop();
    };
    service.setVoiceCopyHooks(hooks);
    EXPECT_EQ(refusalOf([&] { prepare(selection, stop.get_token()); }), "cancelled");
    expectNoCopies("cancelled");

    // Copies finished just as the caller gave up are removed again.
    service.setVoiceCopyHooks({});
    resetTarget();
    // This executor runs jobs only when told to, which holds the finished result back long enough
    // to cancel in between.
    TestExecutor manual;
    std::stop_source late;
    auto outcome = start(manual, service.prepareVoiceAttachmentCopies(selection, from, to, std::nullopt), late.get_token());
    manual.runUntilIdle();
    while (!outcome.isDecided()) {
        // A waiting job together with three folders and three records means that the copying is
        // done but the caller has not heard of it yet. A stop requested now comes too late to
        // interrupt the work, so the finished copies have to be removed again.
        if (manual.hasWaitingJobs() && !late.stop_requested() && fs::exists(targetAttachments()) &&
            KORVELManagedAttachmentStorage::pendingAttachmentCommits(to, root.path()).size() == 3 &&
            std::distance(fs::directory_iterator(targetAttachments()), fs::directory_iterator()) == 3) {
            late.request_stop();
        }
        manual.runUntilIdle();
        // The copying goes on elsewhere while this thread only polls, so a short pause avoids
        // spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(refusalOf([&] { outcome.wait(); }), "cancelled");
    expectNoCopies("returned after cancellation");
}

TEST_F(VoiceAttachmentCopiesTests, RemovingCopiesWhoseFoldersAreGoneStillRemovesTheirRecords) {
    const Attachments copies = prepare({held("a.wav", "a bytes"), held("b.wav", "b bytes")});
    ASSERT_EQ(copies.size(), 2u);
    // First one folder and then the whole Attachments folder disappears, so removal meets missing
    // parents as well as missing copies. The records must still go, or they would announce copies
    // that no longer exist.
    fs::remove_all(targetAttachments() / copies[0].id.uuidString());
    fs::remove_all(targetAttachments());
    EXPECT_NO_THROW(start(caller, service.removePreparedVoiceAttachments(copies, to, std::nullopt)).wait());
    EXPECT_TRUE(KORVELManagedAttachmentStorage::pendingAttachmentCommits(to, root.path()).empty());

    // A copy reached through a link is left alone, and the others still go.
    const Attachments more = prepare({held("c.wav", "c bytes"), held("d.wav", "d bytes")});
    const fs::path linked = targetAttachments() / more[0].id.uuidString();
    // The copy's real folder moves away and a link takes its name. Deleting through it would
    // destroy "kept", which lies outside the target Session.
    fs::rename(linked, root.path() / "kept");
    fs::create_directory_symlink(root.path() / "kept", linked);
    EXPECT_NO_THROW(start(caller, service.removePreparedVoiceAttachments(more, to, std::nullopt)).wait());
    EXPECT_TRUE(fs::exists(root.path() / "kept" / "c.wav"));
    EXPECT_FALSE(fs::exists(targetAttachments() / more[1].id.uuidString()));
    const auto records = KORVELManagedAttachmentStorage::pendingAttachmentCommits(to, root.path());
    // The copy that was left alone keeps its record too, so the journal still accounts for it,
    // while the other copy has lost both folder and record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front().attachmentID, more[0].id);
}

TEST_F(VoiceAttachmentCopiesTests, ALargeFileStreamsThroughABoundedBuffer) {
    // 200 MiB written and hashed a mebibyte at a time.
    KORVELAcceptedAttachment large;
    large.id = UUID::random();
    large.displayName = "long call.wav";
    large.byteCount = 200 * 1048576;
    {
        const fs::path file = sourceFile(large);
        fs::create_directories(file.parent_path());
        // Written as a stream, because held() would need all 200 MiB in one string and would
        // itself raise the peak measured below. The block closes the file, and so flushes it,
        // before the copy starts.
        std::ofstream out(file, std::ios::binary);
        SHA256 hash;
        std::string chunk(1048576, '\0');
        for (int i = 0; i < 200; ++i) {
            // Changes one byte in every 4096, 256 places per chunk, to i plus the place's index:
            // in chunk 3 the byte at 8192 becomes 5. The first byte differs between all 200
            // chunks, so a chunk lost, repeated or swapped would change the digest.
            for (std::size_t j = 0; j < chunk.size(); j += 4096) chunk[j] = static_cast<char>(i + j / 4096);
            hash.update(chunk.data(), chunk.size());
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
        large.contentSHA256 = hash.finalizeHex();
    }
    // On Linux this resets the process's peak resident size to its current value. Without it, a
    // higher peak from an earlier test could hide the memory used here.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t before = peakResidentBytes();
    const Attachments copies = prepare({large});
    const std::uint64_t after = peakResidentBytes();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(fs::file_size(targetAttachments() / copies[0].id.uuidString() / "long call.wav"), 200u * 1048576u);
    // The allowed growth of 16 MiB is less than a tenth of the file's 200 MiB, so reading the file
    // whole would fail, while buffers of a few chunks fit easily.
    EXPECT_LT(after - before, 16u * 1048576u);
}

}  // namespace
