/*
 * Exercises how files picked in a companion conversation become files of a new Voice Chat call.
 * The path has two stages: the workspace model first turns pending files and earlier sent files
 * into a selection, then preparing copies the selected files into the managed storage of the
 * call's Session. The fixture's helpers follow that order, with pend() feeding select(), and the
 * selection and a call id going on to prepare(). Tests share the fixture's conversation, companion
 * window state and temporary storage root, so the table-driven ones put that state back before
 * each case. Model state is mostly touched through onMain(), while preparation is a task that
 * needs the main executor to be driven.
 */
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Attachments/AttachmentImportService.h"
#include "Attachments/CompanionVoiceAttachmentError.h"
#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "KORVELCore/Attachments/KORVELAttachmentReference.h"
#include "KORVELCore/Context/KORVELContextBuildError.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/ErrorDescription.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/CompanionModelFixture.h"
#include "Support/Refusal.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Attachments = std::vector<KORVELAcceptedAttachment>;
using test::refusalOf;
using test::sampleSession;
using test::sampleTurn;

// These texts are compared character for character with the refusals, so a change of wording in
// the model has to be repeated here. The first is expected when making a selection, the second
// when preparing files for a call.
constexpr const char* reopen = "Reopen the companion before starting Voice Chat with files.";
constexpr const char* newConversation = "Voice Chat files require a new, available conversation.";

// A loaded companion workspace whose attachment import is the managed storage under a
// temporary root. The conversation talks to the Local model "CM-a", is the companion's own and
// is selected in the companion's window; the feature catalogue allows new Sessions.
class WorkspaceCompanionVoiceAttachmentsTests : public ::testing::Test, public test::CompanionModelFixture {
public:
    test::TemporaryFolder storage;
    // Built from storage.path(), so it has to stay declared after storage: members are initialised
    // in declaration order and destroyed in reverse.
    std::shared_ptr<StorageRootAttachmentImportService> service = std::make_shared<StorageRootAttachmentImportService>(storage.path());
    ProviderConnection off;

    void SetUp() override {
        attachmentImport = service;
        conversation.selectedModelID = "CM-a";
        conversation.selectedModelRevision = "rev-1";
        makeCompanionWorkspace();
        onMain([&] {
            FeatureCatalogue catalogue;
            catalogue.features = {test::implementedFeature(FeatureID::sessionCreate)};
            model->featureCatalogue.set(catalogue);
            model->buildProfile.set(TessaryDevelopmentBuildProfile{});
            // The enabled flag is cleared before the save. What save() returns is kept in `off`,
            // because the disabled-connection cases need the stored id and version to build a
            // provider target.
            ProviderConnection disabled = test::draftConnection("Off");
            disabled.enabled = false;
            off = store->save(disabled, "key");
            // The conversation is published and then selected by id. Tests that change their copy
            // of it must call setSessions() again before the model sees the change.
            model->sessions.set({conversation});
            companion->windowState().selectedSessionID.set(conversation.id);
        });
    }
    void TearDown() override { endCompanionWorkspace(); }

    // A record of a file with these bytes; held in the conversation's managed storage when asked.
    KORVELAcceptedAttachment file(const std::string& name, const std::string& bytes,
                                  KORVELAttachmentFormat format = KORVELAttachmentFormat::plainText, bool stored = false) {
        // Size, digest and extracted text derive from the same bytes, so the record is consistent
        // with itself: "a,b" gives a byteCount of 3 and an extractedCharacterCount of 3. Two calls
        // with equal bytes give equal digests but different random ids, which the duplicate cases
        // depend on. The MIME type stays text/plain whatever format is passed.
        KORVELAcceptedAttachment attachment;
        attachment.id = UUID::random();
        attachment.displayName = name;
        attachment.format = format;
        attachment.declaredMIMEType = "text/plain";
        attachment.byteCount = static_cast<std::int64_t>(bytes.size());
        attachment.contentSHA256 = SHA256::hex(bytes);
        attachment.extractedText = bytes;
        attachment.extractedCharacterCount = static_cast<std::int64_t>(bytes.size());
        // Without this write the record describes a file that is not on disk. That is enough for
        // tests that stop at the selection or at a refusal, but a test that really copies needs
        // storedFile().
        if (stored) KORVELManagedAttachmentStorage::writeManagedCopy(storage.path(), conversation.id, attachment.id, name, bytes);
        return attachment;
    }
    KORVELAcceptedAttachment storedFile(const std::string& name, const std::string& bytes) {
        return file(name, bytes, KORVELAttachmentFormat::plainText, true);
    }
    // An earlier completed exchange whose request sent `sent`.
    static std::vector<KORVELTurn> exchangeSending(const Attachments& sent) {
        KORVELTurn question = sampleTurn(KORVELTurnRole::user, Date{2}, "earlier question");
        // requestSnapshot starts without a value in this helper's use, so it is created before
        // references are added. The references keep the order of `sent`, and the order in the
        // expected selection can be traced back to it.
        question.requestSnapshot.emplace();
        for (const KORVELAcceptedAttachment& attachment : sent) {
            question.requestSnapshot->attachmentReferences.push_back(KORVELAttachmentReference::transmittedReference(attachment));
        }
        KORVELTurn answer = sampleTurn(KORVELTurnRole::assistant, Date{3}, "earlier answer");
        // The shared requestID ties the answer to its question, making the two turns one exchange.
        answer.requestID = question.requestID;
        return {question, answer};
    }
    void pend(const Attachments& attachments) {
        onMain([&] { companion->windowState().appendAttachments(attachments, conversation.id); });
    }

    // An empty optional means there is nothing to send, whereas a conversation or file that cannot
    // serve the call is reported by throwing. Tests of the two outcomes use select() and
    // selectionRefusal() respectively.
    std::optional<CompanionVoiceAttachmentSelection> select() {
        return onMain([&] { return model->makeCompanionVoiceAttachmentSelection(*companion); });
    }
    std::string selectionRefusal() {
        return refusalOf([&] { (void)select(); });
    }
    // A fresh call Session of the companion on "CM-a".
    KORVELSession freshCall() {
        KORVELSession call = sampleSession("Call", Date{4});
        call.companionCharacter = KORVELCompanionCharacter::oska;
        call.selectedModelID = "CM-a";
        call.selectedModelRevision = "rev-1";
        return call;
    }
    // The selection is taken by value and moved into the task, so a caller can pass the same
    // selection again for its next case.
    Attachments prepare(CompanionVoiceAttachmentSelection selection, const UUID& callID) {
        return run(model->prepareCompanionVoiceAttachments(std::move(selection), callID));
    }
    // The selection of these pending files and a new call made for it, as the call controller has.
    struct CallWithFiles {
        CompanionVoiceAttachmentSelection selection;
        UUID callID;
    };
    // The selection is made before the call exists, so it is taken from the source conversation as
    // it stood. A missing result is recorded with EXPECT, which does not leave the function, and
    // value_or() then supplies a default so that no empty optional is dereferenced.
    CallWithFiles callWith(const Attachments& files) {
        pend(files);
        const std::optional<CompanionVoiceAttachmentSelection> selection = select();
        const std::optional<UUID> callID = onMain([&] { return model->createCompanionCall(KORVELCompanionCharacter::oska, localA()); });
        EXPECT_TRUE(selection.has_value());
        EXPECT_TRUE(callID.has_value());
        return {selection.value_or(CompanionVoiceAttachmentSelection{}), callID.value_or(UUID{})};
    }
    // Mirrors the layout under the storage root, Sessions/<session id>/Attachments. Checks on the
    // disk go through this path, so it has to match where the import service writes.
    fs::path attachmentsOf(const UUID& sessionID) const { return storage.path() / "Sessions" / sessionID.uuidString() / "Attachments"; }
};

// Having nothing to send takes precedence over the state of the conversation. A conversation that
// is missing or not the companion's own gives an empty selection here, while the same states with
// a pending file are refused in the next test.
TEST_F(WorkspaceCompanionVoiceAttachmentsTests, NothingToSendGivesNoSelection) {
    const KORVELAcceptedAttachment unsent = file("unsent.txt", "never sent");
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases{
        {"no conversation", [&] {
             // The pending file is added first, so the empty result is due to the missing
             // conversation and not to a lack of files.
             pend({file("pending.txt", "pending")});
             companion->conversation.reset();
         }},
        {"no files", [] {}},
        {"no files, not the companion's own", [&] { companion->windowSession = UUID::random(); }},
        {"no files, Session missing", [&] { setSessions({}); }},
        // A Session file that no included turn sent is left out of the request.
        {"only a file the request leaves out", [&] {
             // The file belongs to the Session, but its turns hold no reference to it, so it does
             // not count as something the request would carry.
             KORVELSession withFile = conversation;
             withFile.attachments = {unsent};
             setSessions({withFile});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous case before the next is arranged. The first case leaves a pending
        // file and no conversation behind; without these resets the "no files" case would run with
        // that file or pass for the wrong reason.
        onMain([&] { companion->windowState().clearAttachments(conversation.id); });
        companion->conversation = conversation.id;
        companion->windowSession = conversation.id;
        setSessions({conversation});
        c.arrange();
        EXPECT_EQ(select(), std::nullopt);
    }
}

// Each row breaks one condition and expects the text that belongs to it. The base state, a usable
// conversation with one plain note pending, is put back before each row, so a refusal can be
// traced to that row's change.
TEST_F(WorkspaceCompanionVoiceAttachmentsTests, RefusesWhenTheConversationItsModelOrAFileCannotServeTheCall) {
    CuratedModel textOnly = localModels->addInstalled("CM-t", "rev-1");
    // The value returned by addInstalled() is narrowed to text input and written back over the
    // last catalogue entry, the one just added. Without the write-back the catalogue would keep
    // the entry without this restriction.
    textOnly.inputModalities = std::vector<KORVELModelInputModality>{KORVELModelInputModality::text};
    localModels->catalogueValue->models.back() = textOnly;

    const KORVELAcceptedAttachment stored = file("stored.txt", "stored version");
    // Three records prepare the mismatch case. `replaced` has the id of `stored` but other bytes,
    // and `sameBytes` has the bytes of `replaced` under an id of its own. One therefore collides
    // by id and the other by digest.
    KORVELAcceptedAttachment replaced = file("stored.txt", "pending version");
    replaced.id = stored.id;
    const KORVELAcceptedAttachment sameBytes = file("copy.txt", "pending version");

    const std::string clientUnavailable =
        "The selected Client connection is unavailable. Review the companion model before starting Voice Chat.";
    struct Case {
        const char* name;
        std::function<void(KORVELSession&)> arrange;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"not owned", [&](KORVELSession&) { companion->windowSession = UUID::random(); }, reopen},
        {"another Session selected", [&](KORVELSession&) { companion->windowState().selectedSessionID.set(UUID::random()); }, reopen},
        {"missing", [&](KORVELSession& s) { s.id = UUID::random(); }, reopen},
        {"archived", [](KORVELSession& s) { s.isArchived = true; }, reopen},
        {"disabled connection", [&](KORVELSession& s) { s.providerTarget = KORVELProviderTarget{off.id, "m1", off.version}; },
         clientUnavailable},
        {"model the connection does not offer",
         [&](KORVELSession& s) { s.providerTarget = KORVELProviderTarget{lab.id, "m9", lab.version}; }, clientUnavailable},
        {"no installed model", [](KORVELSession& s) { s.selectedModelID = "CM-gone"; },
         "The selected Local model is unavailable. Review the companion model before starting Voice Chat."},
        // The earlier request sent the stored file, which the request carries again because the
        // pending file with its id has the digest of another pending file and is left out.
        {"pending file differs from what the request carries",
         [&](KORVELSession& s) {
             // The order matters. `sameBytes` comes first and claims the digest of "pending
             // version", so `replaced` drops out as a repeat. Its id is then still served by the
             // earlier sent `stored`, whose digest is that of "stored version", and the request
             // would carry other bytes than the user picked.
             companion->windowState().appendAttachments({sameBytes, replaced}, s.id);
             s.attachments = {stored};
             s.turns = exchangeSending({stored});
         },
         "A selected file is unavailable. Review Files to Send before starting Voice Chat."},
        {"image on a text-only model",
         [&](KORVELSession& s) {
             s.selectedModelID = "CM-t";
             companion->windowState().appendAttachments({file("photo.png", "png bytes", KORVELAttachmentFormat::image)}, s.id);
         },
         "The selected model cannot use every selected file. Review Files to Send or choose a compatible model before starting Voice "
         "Chat."},
        {"scanned PDF the model reads as text",
         [&](KORVELSession& s) {
             companion->windowState().appendAttachments({file("scan.pdf", "pdf bytes", KORVELAttachmentFormat::scannedPDF)}, s.id);
         },
         KORVELContextBuildError(KORVELContextBuildError::Code::unsupportedScannedPDFModel).description()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        companion->windowSession = conversation.id;
        // Rows edit a copy, so changes such as isArchived or a new id do not reach the fixture's
        // conversation or the following row.
        KORVELSession session = conversation;
        onMain([&] {
            companion->windowState().selectedSessionID.set(conversation.id);
            companion->windowState().clearAttachments(conversation.id);
            // One plain pending file makes every case have something to send.
            companion->windowState().appendAttachments({file("note.txt", "a note")}, conversation.id);
            // Runs after the window state is reset, so that a row's own selection or extra files
            // survive, and before the sessions are published, so that its edits to the Session are
            // what the model reads.
            c.arrange(session);
            model->sessions.set({session});
        });
        EXPECT_EQ(selectionRefusal(), c.expected);
    }

    // The request builder's own error passes as it is.
    std::exception_ptr failure;
    // The state of the last row, with the scanned PDF pending, is still in place. The error is
    // caught inside the main-executor call and checked by type, since the text comparison above
    // could not tell the builder's error from another one with the same description.
    onMain([&] {
        try {
            (void)model->makeCompanionVoiceAttachmentSelection(*companion);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    EXPECT_TRUE(test::holds<KORVELContextBuildError>(failure));
}

// Follows one mixed set of files through the choice of what to send. The expected value is
// compared as a whole, so a change in order, in the PDF mode or in which form of a replaced file
// wins makes the test fail.
TEST_F(WorkspaceCompanionVoiceAttachmentsTests, TheSelectionHoldsExactlyWhatTheRequestWouldCarryInItsOrder) {
    const KORVELAcceptedAttachment excluded = file("excluded.txt", "excluded bytes");
    const KORVELAcceptedAttachment resent = file("resent.txt", "resent bytes");
    const KORVELAcceptedAttachment replacedStored = file("draft.md", "first draft", KORVELAttachmentFormat::markdown);
    KORVELAcceptedAttachment replacedPending = file("draft.md", "second draft", KORVELAttachmentFormat::markdown);
    // Same id as the stored draft, different bytes: the pending "second draft" has to win over the
    // "first draft" that the earlier request sent.
    replacedPending.id = replacedStored.id;
    const KORVELAcceptedAttachment added = file("added.csv", "a,b", KORVELAttachmentFormat::csv);
    const KORVELAcceptedAttachment duplicate = file("again.csv", "a,b", KORVELAttachmentFormat::csv);

    conversation.attachments = {excluded, resent, replacedStored};
    // The earlier request sent excluded, replacedStored and resent. The first is dropped by the
    // exclusion and the second gives way to its pending form, which leaves resent. Of the pending
    // files, duplicate repeats the digest of added and is dropped, so the result is added,
    // replacedPending, resent.
    conversation.turns = exchangeSending({excluded, replacedStored, resent});
    setSessions({conversation});
    pend({added, duplicate, replacedPending});
    onMain([&] {
        companion->windowState().setAutomaticAttachmentExcluded(true, excluded.id, conversation.id);
        companion->windowState().setPDFProcessingMode(KORVELPDFProcessingMode::visual, conversation.id);
        companion->windowState().setDraft("Talk me through these", conversation.id);
    });
    // Pending files first, the one with a stored file's id in its pending form and the repeated
    // bytes left out; then what the earlier request sent, less the exclusion.
    EXPECT_EQ(select(), (CompanionVoiceAttachmentSelection{conversation.id, {added, replacedPending, resent}, KORVELPDFProcessingMode::visual}));

    // A Client conversation reads PDFs as text whatever its composer holds.
    KORVELSession client = conversation;
    // Only the target changes. The pending files, the exclusion and the visual mode stay as set
    // above, so the files come out the same while the PDF mode becomes text.
    client.providerTarget = KORVELProviderTarget{lab.id, "m1", lab.version};
    setSessions({client});
    const std::optional<CompanionVoiceAttachmentSelection> clientSelection = select();
    ASSERT_TRUE(clientSelection.has_value());
    EXPECT_EQ(clientSelection->pdfProcessingMode, KORVELPDFProcessingMode::text);
    EXPECT_EQ(clientSelection->attachments, (Attachments{added, replacedPending, resent}));
}

// The selection is valid in each row, so the refusal comes from the call Session. Its file has no
// stored copy, which does not matter because the expected refusals concern the Session and its
// model.
TEST_F(WorkspaceCompanionVoiceAttachmentsTests, PreparingRefusesACallSessionThatIsNotNewAvailableAndServed) {
    const CompanionVoiceAttachmentSelection selection{conversation.id, {file("note.txt", "a note")}, KORVELPDFProcessingMode::automatic};
    struct Case {
        const char* name;
        std::function<void(KORVELSession&)> arrange;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"missing", [](KORVELSession& s) { s.id = UUID::random(); }, newConversation},
        {"archived", [](KORVELSession& s) { s.isArchived = true; }, newConversation},
        {"the source itself", [&](KORVELSession& s) { s = conversation; }, newConversation},
        {"with a turn", [](KORVELSession& s) { s.turns = {sampleTurn(KORVELTurnRole::user, Date{5})}; }, newConversation},
        {"with an attachment", [&](KORVELSession& s) { s.attachments = {file("old.txt", "old")}; }, newConversation},
        {"no companion character", [](KORVELSession& s) { s.companionCharacter.reset(); }, newConversation},
        {"disabled Client connection", [&](KORVELSession& s) { s.providerTarget = KORVELProviderTarget{off.id, "m1", off.version}; },
         "The selected Client connection is unavailable."},
        {"no installed model", [](KORVELSession& s) { s.selectedModelID = "CM-gone"; }, "The selected Local model is unavailable."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KORVELSession call = freshCall();
        // Taken before the row is arranged, because the "missing" row gives the Session another
        // id. Preparing is then asked for the original id, which no published Session has.
        const UUID callID = call.id;
        c.arrange(call);
        // When the call is the source itself, its id equals the conversation's. The conversation
        // is then published once, not twice under the same id, and its id is passed as the call.
        const bool source = call.id == conversation.id;
        setSessions(source ? std::vector<KORVELSession>{conversation} : std::vector<KORVELSession>{conversation, call});
        EXPECT_EQ(refusalOf([&] { (void)prepare(selection, source ? conversation.id : callID); }), c.expected);
        EXPECT_FALSE(fs::exists(attachmentsOf(call.id)));
    }
}

// Covers where the work runs as well as its result: checks on the model wait for the main
// executor, while the file copying happens on another thread.
TEST_F(WorkspaceCompanionVoiceAttachmentsTests, ACallGetsVerifiedCopiesMadeOffTheMainExecutor) {
    const KORVELAcceptedAttachment notes = storedFile("notes.txt", "meeting notes");
    const KORVELAcceptedAttachment plan = storedFile("plan.txt", "the plan");
    const auto [selection, callID] = callWith({notes, plan});
    ASSERT_EQ(selection.attachments, (Attachments{notes, plan}));

    std::mutex lock;
    std::vector<std::thread::id> copyThreads;
    VoiceAttachmentCopyHooks hooks;
    // The hook runs on the thread doing the copy, so the list is guarded by a mutex. It is
    // installed before preparation starts, so that no step goes unrecorded.
    hooks.observeStep = [&](std::string_view, const UUID&) {
        const std::lock_guard<std::mutex> guard(lock);
        copyThreads.push_back(std::this_thread::get_id());
    };
    service->setVoiceCopyHooks(hooks);

    // Awaited from another executor, the checks still wait for the main one.
    ThreadPool caller(1);
    auto outcome = start(caller, model->prepareCompanionVoiceAttachments(selection, callID));
    // The main executor is deliberately not driven during this pause. An undecided outcome and an
    // absent folder show that nothing is copied before the checks have had their turn on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(outcome.isDecided());
    EXPECT_FALSE(fs::exists(attachmentsOf(callID)));
    const Attachments copies = test::driveUntilDecided(executor, outcome);

    ASSERT_EQ(copies.size(), 2u);
    for (std::size_t i = 0; i < copies.size(); ++i) {
        const KORVELAcceptedAttachment& source = selection.attachments[i];
        SCOPED_TRACE(source.displayName);
        EXPECT_NE(copies[i].id, source.id);
        EXPECT_EQ(copies[i].contentSHA256, source.contentSHA256);
        // The copy sits in a folder named by its own new id but keeps the source's display name.
        // Hashing the bytes read back from disk checks the file itself and not just the digest in
        // the returned record.
        const fs::path copied = attachmentsOf(callID) / copies[i].id.uuidString() / source.displayName;
        ASSERT_TRUE(fs::is_regular_file(copied));
        EXPECT_EQ(SHA256::hex(test::readFile(copied)), source.contentSHA256);
    }
    const std::lock_guard<std::mutex> guard(lock);
    // An empty list would let the loop below pass without checking anything. This test thread
    // drives the main executor, so a copy step with its id would mean that the copying blocked the
    // main executor.
    ASSERT_FALSE(copyThreads.empty());
    for (const std::thread::id& thread : copyThreads) EXPECT_NE(thread, std::this_thread::get_id());
}

// The first file holds 3 * 1048576 = 3145728 bytes, and the stop is requested from inside the
// reading, so the cancellation arrives once copying has begun and not before it. Later calls of
// the hook have no further effect, since a stop source can be stopped just once.
TEST_F(WorkspaceCompanionVoiceAttachmentsTests, CancellingDuringTheCopyLeavesNoCopy) {
    const auto [selection, callID] = callWith({storedFile("a.txt", std::string(3 * 1048576, 'a')), storedFile("b.txt", "b bytes")});

    std::stop_source stop;
    VoiceAttachmentCopyHooks hooks;
    hooks.afterReadingChunk = [&](const fs::path&, std::uint64_t) { stop.request_stop(); };
    service->setVoiceCopyHooks(hooks);
    auto outcome = start(executor, model->prepareCompanionVoiceAttachments(selection, callID), stop.get_token());
    EXPECT_EQ(refusalOf([&] { (void)test::driveUntilDecided(executor, outcome); }), "cancelled");
    // Either outcome on disk is accepted, no folder or an empty one. The pending commits are
    // checked separately, because a commit record left behind would not show up as a file in this
    // folder.
    EXPECT_TRUE(!fs::exists(attachmentsOf(callID)) || fs::is_empty(attachmentsOf(callID)));
    EXPECT_TRUE(KORVELManagedAttachmentStorage::pendingAttachmentCommits(callID, storage.path()).empty());
}

}  // namespace
}  // namespace korvel
