/*
 * Tests the stored-attachment rows and the storage audit of a Session's inspector, as item lists
 * and, in the last test, as real widgets. StoredFixture wires a view model to a storage double
 * whose answers wait in a background TestExecutor. A stepped test acts inside onMain, reads the
 * in-between state there, calls step() to let one answer through, then enters onMain again to read
 * the result. Tests steer the double through its answers, auditAnswer and available fields, and
 * the calls it recorded show whether a check was started at all.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>

#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Support/CompanionDoubles.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Workspace/InspectorSection.h"
#include "Views/Workspace/SessionInspectorView.h"
#include "Workspace/SessionWorkspaceViewModelSupport.h"

using namespace korvel;
using namespace korvel::test;
using Item = InspectorItem;
using Verification = KORVELManagedAttachmentVerification;

namespace {

// Checks and audits that answer only when the test runs the background executor, so the view's
// states in between can be seen; every call is recorded.
class SteppedStorage final : public AttachmentImportService {
public:
    // Keeps only a reference, so the executor must outlive this object; StoredFixture declares it
    // first for that reason.
    explicit SteppedStorage(Executor& background) : background_(background) {}
    bool available = true;
    std::map<UUID, Verification> answers;  // verified unless named
    // Read when the background runs, not when the audit is requested, so a test may change it
    // between audits and the next step() delivers the new value.
    KORVELAttachmentStorageAudit auditAnswer;
    std::vector<UUID> verified;
    std::vector<std::vector<KORVELAttachmentReference>> audits;

    bool isAvailable() const override { return available; }
    void removeManagedSessionCopies(const UUID&) override {}
    void removePendingAttachmentCommit(const UUID&, const UUID&, const std::optional<std::filesystem::path>&) override {}
    Task<Verification> verifyManagedCopy(KORVELAttachmentReference reference, UUID, std::optional<std::filesystem::path>) override {
        // Recorded before the hop to the background, so a call counts as started even while its
        // answer is still waiting.
        verified.push_back(reference.id);
        // The lambda captures copies of the id and size, so it needs nothing from the reference
        // once it runs. An attachment without a byte count is answered as verified with size 0.
        co_return co_await runOn(background_, [this, id = reference.id, size = reference.byteCount.value_or(0)] {
            const auto found = answers.find(id);
            return found == answers.end() ? Verification::verified(size) : found->second;
        });
    }
    Task<KORVELAttachmentStorageAudit> auditManagedSessionStorage(std::vector<KORVELAttachmentReference> references, UUID,
                                                                  std::optional<std::filesystem::path>) override {
        // An empty list is recorded too, which lets a test tell an audit of nothing from no audit.
        audits.push_back(references);
        co_return co_await runOn(background_, [this] { return auditAnswer; });
    }

private:
    Executor& background_;
};

// Changes the format only. Name, text, size and digest stay those of textAttachment, so a "PDF"
// made here still reports 5 characters of text.
KORVELAcceptedAttachment attachmentOf(const std::string& name, KORVELAttachmentFormat format) {
    KORVELAcceptedAttachment value = textAttachment(name);
    value.format = format;
    return value;
}

// Member order matters: storage is built from background, and f is destroyed before the doubles
// and the executor that its collaborators use.
struct StoredFixture {
    TestExecutor background;
    std::shared_ptr<SteppedStorage> storage = std::make_shared<SteppedStorage>(background);
    std::shared_ptr<RecordingCompanion> companion = std::make_shared<RecordingCompanion>();
    SessionViewModelFixture f;

    // The attachments, the collaborator hook and the presentation are all set before make() is
    // called at the end, so the view is built with them in place.
    explicit StoredFixture(std::vector<KORVELAcceptedAttachment> attachments, bool companionPresentation = false) {
        f.session.attachments = std::move(attachments);
        // The hook captures this, so a fixture must stay where it was constructed; a copy would
        // still point at the first one's doubles.
        f.configure = [this](WorkspaceModel::Collaborators& c) {
            c.attachmentImportService = storage;
            c.companionDesktopState = companion;
            c.companionModelChoice = companion;
        };
        if (companionPresentation) {
            f.given.presentation = SessionWorkspaceViewModel::Presentation::companion;
            // A raw pointer to a double the fixture owns; companion is declared before f and so
            // outlives it.
            f.given.companionState = companion.get();
        }
        f.make();
    }
    SessionWorkspaceViewModel& view() { return *f.view; }
    // One answer from the background, then the main thread takes it.
    void step() {
        // The order matters: the background work must finish before the main executor has a result
        // to take. If taking it starts another check, that one stays queued until the next step(),
        // which is how verifying two files needs two steps.
        background.runUntilIdle();
        f.workspace.executor.runUntilIdle();
    }
    std::optional<std::string> notice() { return f.window->attachmentNotice(); }
    // Rows sit at every second place in the item list, so row(1) reads element 2; an index past
    // the end throws from at(). Each call replaces the stored list, so a reference from an earlier
    // call must not be used after the next one.
    const Item& row(std::size_t index) {
        rows = view().storedAttachmentItems();
        return rows.at(index * 2);
    }
    std::vector<Item> rows;
};

// The status line of a row, or "" without one (the line after the digest that is no button).
std::string status(const Item& row) {
    // Children 0 to 2 are the name, the details and the digest. The kind is tested because without
    // a status the child at index 3 is the button, whose text must not be taken for one.
    for (std::size_t index = 3; index < row.children.size(); ++index) {
        if (row.children[index].kind == Item::Kind::label) return row.children[index].text;
    }
    return "";
}

// Relies on the button being the last child, whether or not a status line stands before it; the
// row must have children.
const Item& reuseButton(const Item& row) { return row.children.back(); }

}  // namespace

TEST(StoredAttachments, RowsNameTheirFormatDigestAndButtons) {
    const KORVELAcceptedAttachment pdf = attachmentOf("scan.pdf", KORVELAttachmentFormat::searchablePDF);
    const KORVELAcceptedAttachment csv = attachmentOf("tides.csv", KORVELAttachmentFormat::csv);
    StoredFixture s({pdf, csv});
    s.f.workspace.onMain([&] {
        const Item& first = s.row(0);
        EXPECT_EQ(first.identifier, "stored-attachment-" + pdf.id.uuidString());
        EXPECT_EQ(first.children[0].text, "scan.pdf");
        EXPECT_EQ(first.children[0].symbol, "doc.richtext");
        // The few bytes of the shared test text are far below 0.1 KiB, so the size shows as 0.0
        // while the character count stays exact.
        EXPECT_EQ(first.children[1].text, "Searchable PDF \u00B7 0.0 KiB \u00B7 5 characters");
        EXPECT_TRUE(first.children[1].isSelectable && first.children[1].tone == Item::Tone::secondary);
        EXPECT_EQ(first.children[2].text, "SHA-256 " + pdf.contentSHA256);
        EXPECT_TRUE(first.children[2].isMonospaced && first.children[2].isSelectable);
        EXPECT_EQ(reuseButton(first).identifier, "reuse-stored-attachment-" + pdf.id.uuidString());
        EXPECT_EQ(reuseButton(first).label, "Attach Again to Next Message");
        EXPECT_EQ(reuseButton(first).tooltip,
                  "This file is stored in the Session but is sent again only when selected manually or included by the current context "
                  "strategy");
        // Fetching the second row rebuilds the list that first points into, so the checks on first
        // have to come before this line.
        EXPECT_EQ(s.row(1).children[0].symbol, "doc.text");
        EXPECT_EQ(status(s.row(1)), "");
    });
}

TEST(StoredAttachments, VerifyMarksEveryRowAndTurnsThemOneByOne) {
    const KORVELAcceptedAttachment a = attachmentOf("a.txt", KORVELAttachmentFormat::plainText);
    const KORVELAcceptedAttachment b = attachmentOf("b.txt", KORVELAttachmentFormat::plainText);
    StoredFixture s({a, b});
    // Only b gets a named answer; a falls back to verified. The 64 characters match the length of
    // a SHA-256 digest in hex.
    s.storage->answers[b.id] = Verification::digestMismatch(std::string(64, 'f'));
    s.f.workspace.onMain([&] { s.view().performInspectorAction(Item::Action::verifyStoredFiles, std::nullopt); });
    s.f.workspace.onMain([&] {
        // The background has not run yet, so both rows are marked by the request itself and not
        // one at a time as their turn comes.
        EXPECT_EQ(status(s.row(0)), "Verifying managed file\u2026");
        EXPECT_EQ(status(s.row(1)), "Verifying managed file\u2026");
        // The last item of the whole list is the button that starts the verification; it stays
        // disabled until the final file has its answer.
        EXPECT_FALSE(s.view().storedAttachmentItems().back().isEnabled);
    });
    s.step();
    s.f.workspace.onMain([&] {
        // The expected 5 is the byte count of the test text, which the double hands back as the
        // verified size.
        EXPECT_EQ(status(s.row(0)), Verification::verified(5).displayText());
        // The first step brought one answer only: the check of b was started when the main thread
        // took the result for a, and it now waits in the background.
        EXPECT_EQ(status(s.row(1)), "Verifying managed file\u2026");
        EXPECT_FALSE(s.view().storedAttachmentItems().back().isEnabled);
    });
    s.step();
    s.f.workspace.onMain([&] {
        EXPECT_EQ(status(s.row(1)), "Managed file no longer matches its recorded SHA-256.");
        EXPECT_EQ(s.row(1).children[3].tone, Item::Tone::warning);
        EXPECT_EQ(s.row(1).children[3].symbol, "exclamationmark.triangle");
        EXPECT_EQ(s.row(0).children[3].symbol, "checkmark.shield");
        EXPECT_TRUE(s.view().storedAttachmentItems().back().isEnabled);
    });
}

// Covers refusals made before any file is checked. They have an order, so each table case passes
// the earlier checks and fails at the one it names.
TEST(StoredAttachments, AttachAgainRefusalsInTheirOrder) {
    struct Case {
        const char* name;
        KORVELAcceptedAttachment attachment;
        std::function<void(StoredFixture&)> prepare;
        std::string notice;
    };
    KORVELAcceptedAttachment audio = mediaAttachment("voice.m4a", KORVELAttachmentFormat::audio);
    KORVELAcceptedAttachment photo = mediaAttachment("photo.png", KORVELAttachmentFormat::image);
    // The first case uses audio although no model is chosen: the attachment could fail the
    // modality check as well, so the notice proves that the model is asked for first.
    const std::vector<Case> cases{
        {"no model, before any modality check", audio, [](StoredFixture&) {},
         "Choose an installed model before adding a stored attachment to the next request."},
        {"a text-only Local model and an audio file", audio,
         [](StoredFixture& s) { s.f.selectLocalModel("CM-text", std::vector{KORVELModelInputModality::text}); },
         "The selected profile does not support audio input in KORVEL."},
        {"an image without a valid media reference", photo,
         [](StoredFixture& s) {
             // This model accepts images, so the photo gets past the modality check and reaches
             // the one on its media reference.
             s.f.selectLocalModel("CM-vision", std::vector{KORVELModelInputModality::text, KORVELModelInputModality::image});
         },
         "photo.png has an invalid managed media reference and cannot be reused."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case keeps a chosen model or a notice from carrying over to the
        // next.
        StoredFixture s({c.attachment});
        s.f.workspace.onMain([&] {
            c.prepare(s);
            s.view().reuseStoredAttachment(s.f.session.attachments[0]);
            // Read in the same onMain call with no step() before it, so the refusal has to be
            // given at once and not after a background answer.
            EXPECT_EQ(s.notice(), c.notice);
            EXPECT_TRUE(s.view().state.reusingAttachmentIDs.empty());
        });
        // An empty record shows that the refusal came before the storage was asked to verify
        // anything.
        EXPECT_TRUE(s.storage->verified.empty());
    }

    // A Client Session's modality refusal is its admission text.
    StoredFixture client({audio});
    const ProviderConnection connection = connectionWith("Lab", {choice("gpt-lab")});
    // The connection is stored before the Session is pointed at it, and the target below repeats
    // its id, model name and version.
    client.f.providers->stored = {connection};
    client.f.workspace.onMain([&] {
        KORVELSession changed = client.f.session;
        changed.providerTarget = KORVELProviderTarget{connection.id, "gpt-lab", connection.version};
        client.f.update(changed);
        client.view().reuseStoredAttachment(changed.attachments[0]);
        // Compared with the view model's own message, so the wording can change without touching
        // this test.
        EXPECT_EQ(client.notice(), client.view().providerAttachmentAdmissionMessage(changed.id));
        // The comparison above would also hold for two empty texts; this rules that out.
        EXPECT_FALSE(client.notice()->empty());
    });

    // A companion that cannot apply its model refuses with its own notice; nothing is checked.
    StoredFixture companion({attachmentOf("notes.txt", KORVELAttachmentFormat::plainText)}, true);
    companion.f.workspace.onMain([&] {
        companion.view().reuseStoredAttachment(companion.f.session.attachments[0]);
        // A failed ASSERT leaves only this lambda, before the notice is dereferenced; the check
        // after onMain still runs.
        ASSERT_TRUE(companion.notice().has_value());
        EXPECT_FALSE(companion.notice()->empty());
        EXPECT_TRUE(companion.view().state.reusingAttachmentIDs.empty());
    });
    EXPECT_TRUE(companion.storage->verified.empty());
}

// Follows reuse past the refusals to its result. Each block has its own fixture but shares the
// same attachment value, so the id is the same throughout.
TEST(StoredAttachments, AttachAgainResults) {
    const KORVELAcceptedAttachment notes = attachmentOf("notes.txt", KORVELAttachmentFormat::plainText);
    {
        // Verified: one pending entry, still one after a second run; "Checking…" while it runs.
        StoredFixture s({notes});
        s.f.workspace.onMain([&] {
            s.f.selectLocalModel("CM-text");
            s.view().reuseStoredAttachment(notes);
            // Reuse shows its progress on the button, unlike verification, which adds a status
            // line to the row.
            EXPECT_EQ(reuseButton(s.row(0)).label, "Checking\u2026");
            EXPECT_FALSE(reuseButton(s.row(0)).isEnabled);
            // A second press while it runs is ignored.
            s.view().reuseStoredAttachment(notes);
        });
        s.step();
        s.f.workspace.onMain([&] {
            // Two presses but one recorded check, so the second was dropped and not queued behind
            // the first.
            EXPECT_EQ(s.storage->verified.size(), 1u);
            EXPECT_EQ(s.notice(), "notes.txt was verified and added to the next request.");
            EXPECT_EQ(s.f.window->pendingAttachments(s.f.session.id).size(), 1u);
            EXPECT_TRUE(reuseButton(s.row(0)).isEnabled);
            // With the first run finished this press is accepted and verifies again; the count
            // below stays at 1 because the attachment is already pending.
            s.view().reuseStoredAttachment(notes);
        });
        s.step();
        s.f.workspace.onMain([&] { EXPECT_EQ(s.f.window->pendingAttachments(s.f.session.id).size(), 1u); });
    }
    {
        // A changed copy: its text, nothing pending.
        StoredFixture s({notes});
        // The check itself completes here; it is the mismatch it returns that keeps the file out
        // of the next request.
        s.storage->answers[notes.id] = Verification::digestMismatch(std::string(64, 'e'));
        s.f.workspace.onMain([&] {
            s.f.selectLocalModel("CM-text");
            s.view().reuseStoredAttachment(notes);
        });
        s.step();
        s.f.workspace.onMain([&] {
            EXPECT_EQ(s.notice(), "notes.txt could not be added: Managed file no longer matches its recorded SHA-256.");
            EXPECT_TRUE(s.f.window->pendingAttachments(s.f.session.id).empty());
            EXPECT_TRUE(s.view().state.reusingAttachmentIDs.empty());
        });
    }
    {
        // Gone from the Session meanwhile.
        StoredFixture s({notes});
        s.f.workspace.onMain([&] {
            s.f.selectLocalModel("CM-text");
            s.view().reuseStoredAttachment(notes);
            // The Session is changed while the check is still queued. The storage will answer
            // verified all the same, so the result must be held against the current Session before
            // the file is added.
            KORVELSession changed = *s.f.model().session(s.f.session.id);
            changed.attachments.clear();
            s.f.model().sessions.set({changed});
        });
        s.step();
        s.f.workspace.onMain([&] {
            EXPECT_EQ(s.notice(), "notes.txt is no longer stored in this Session.");
            EXPECT_TRUE(s.f.window->pendingAttachments(s.f.session.id).empty());
        });
    }
    {
        // The companion loses the Session meanwhile: no result, no notice; its token ends.
        StoredFixture s({notes}, true);
        // The companion starts out showing this Session, which the reuse needs in order to begin
        // and to deliver its result.
        s.companion->conversation = s.f.session.id;
        s.companion->windowSession = s.f.session.id;
        s.f.workspace.onMain([&] {
            s.f.selectLocalModel("CM-text");
            s.view().reuseStoredAttachment(notes);
            // The companion lists one Session as preparing an attachment for as long as the reuse
            // runs; every outcome has to clear that entry again.
            EXPECT_EQ(s.companion->attachmentPreparationSessions().size(), 1u);
            // A random id no longer matches the Session, so the pending answer arrives for a
            // conversation the companion has left.
            s.companion->conversation = UUID::random();
        });
        s.step();
        s.f.workspace.onMain([&] {
            EXPECT_EQ(s.notice(), std::nullopt);
            // The storage did answer verified, yet the outcome is dropped entirely and the row
            // gets no status from it either.
            EXPECT_FALSE(s.view().state.attachmentVerifications.contains(notes.id));
            EXPECT_TRUE(s.companion->attachmentPreparationSessions().empty());
            EXPECT_TRUE(s.view().state.reusingAttachmentIDs.empty());
        });
        // Kept: the token also ends after an accepted reuse.
        s.companion->conversation = s.f.session.id;
        s.f.workspace.onMain([&] { s.view().reuseStoredAttachment(notes); });
        s.step();
        s.f.workspace.onMain([&] {
            EXPECT_EQ(s.notice(), "notes.txt was verified and added to the next request.");
            EXPECT_TRUE(s.companion->attachmentPreparationSessions().empty());
        });
    }
}

TEST(StorageAudit, ReportStatesAndMergedVerifications) {
    const KORVELAcceptedAttachment a = attachmentOf("a.txt", KORVELAttachmentFormat::plainText);
    const KORVELAcceptedAttachment b = attachmentOf("b.txt", KORVELAttachmentFormat::plainText);
    const KORVELAcceptedAttachment c = attachmentOf("c.txt", KORVELAttachmentFormat::plainText);
    StoredFixture s({a, b, c});
    // Returns a copy of the first item, so it stays usable after the temporary list is gone, and
    // each call reflects the current state.
    auto block = [&] { return s.view().storageAuditItems().at(0); };
    // Flattens the report for comparison: a label gives its text, an issue group gives "name /
    // message", and the button is skipped. An empty result therefore means that no report and no
    // progress line is shown.
    auto texts = [&] {
        std::vector<std::string> lines;
        for (const Item& item : block().children) {
            if (item.kind == Item::Kind::label) lines.push_back(item.text);
            if (item.kind == Item::Kind::group) lines.push_back(item.children[0].text + " / " + item.children[1].text);
        }
        return lines;
    };
    // Three recorded, three verified and no issues make the healthy report, "3 of 3".
    s.storage->auditAnswer.recordedAttachmentCount = 3;
    s.storage->auditAnswer.verifiedAttachmentCount = 3;
    s.f.workspace.onMain([&] {
        EXPECT_EQ(block().identifier, "session-attachment-storage-audit-" + s.f.session.id.uuidString());
        const Item button = block().children[0];
        EXPECT_EQ(button.identifier, "audit-session-attachment-storage");
        EXPECT_EQ(button.label, "Check Attachment Storage");
        EXPECT_TRUE(button.isEnabled);
        EXPECT_TRUE(texts().empty());
        s.view().performInspectorAction(Item::Action::auditStorage, std::nullopt);
        EXPECT_FALSE(block().children[0].isEnabled);
        // The progress line and the disabled button appear within the same call that starts the
        // audit, before any background work has run.
        EXPECT_EQ(texts(), std::vector<std::string>{"Auditing Session attachment storage\u2026"});
    });
    s.step();
    s.f.workspace.onMain([&] {
        ASSERT_EQ(s.storage->audits.size(), 1u);
        // All three attachments go into a single audit call, unlike verification, which asks for
        // one file at a time.
        EXPECT_EQ(s.storage->audits[0].size(), 3u);
        EXPECT_EQ(s.storage->audits[0][0].transmissionState, "stored");
        EXPECT_EQ(texts(), std::vector<std::string>{"Storage audit healthy \u00B7 3 of 3 recorded files verified \u00B7 no unreferenced entries"});
    });

    // One issue: the singular, its name and message; the missing copy's row says so.
    s.storage->auditAnswer.verifiedAttachmentCount = 2;
    // An audit can carry results for single files, keyed by attachment id; these are merged into
    // the rows.
    s.storage->auditAnswer.verifications = {{a.id, Verification::missing()}};
    s.storage->auditAnswer.issues = {{"missing-" + a.id.uuidString(), KORVELAttachmentStorageIssue::Kind::missingRecordedCopy, a.id, "a.txt",
                                      "The recorded managed copy is missing."}};
    s.f.workspace.onMain([&] {
        s.view().performInspectorAction(Item::Action::auditStorage, std::nullopt);
        // The previous report is gone while it runs.
        EXPECT_EQ(texts(), std::vector<std::string>{"Auditing Session attachment storage\u2026"});
    });
    s.step();
    s.f.workspace.onMain([&] {
        EXPECT_EQ(texts(), (std::vector<std::string>{"Storage audit found 1 issue. Nothing was deleted or repaired.",
                                                     "a.txt / The recorded managed copy is missing."}));
        // No verification was requested in this test, so the row can have this status only from
        // the audit.
        EXPECT_EQ(status(s.row(0)), "Managed file is missing.");
        EXPECT_EQ(s.row(0).children[3].tone, Item::Tone::warning);
    });
    // An issue need not belong to a recorded attachment: this one has no id, yet it counts, and
    // two issues switch the heading to the plural.
    s.storage->auditAnswer.issues.push_back({"orphan-X", KORVELAttachmentStorageIssue::Kind::orphanedManagedCopy, std::nullopt, "X",
                                             "An unreferenced managed attachment directory was found. KORVEL preserved it."});
    s.f.workspace.onMain([&] { s.view().performInspectorAction(Item::Action::auditStorage, std::nullopt); });
    s.step();
    s.f.workspace.onMain([&] { EXPECT_EQ(texts().front(), "Storage audit found 2 issues. Nothing was deleted or repaired."); });

    // Without an available service the button is disabled and does nothing.
    s.storage->available = false;
    s.f.workspace.onMain([&] {
        EXPECT_FALSE(block().children[0].isEnabled);
        // Calls the action directly, past the disabled button, to show that the action itself also
        // stops when the service is unavailable.
        s.view().performInspectorAction(Item::Action::auditStorage, std::nullopt);
        EXPECT_FALSE(s.view().state.isAuditingAttachmentStorage);
    });
}

// An audit can report entries that belong to no attachment, so an empty list must still reach the
// storage and leave a report in the state.
TEST(StorageAudit, ASessionWithoutAttachmentsIsStillAudited) {
    StoredFixture s({});
    s.f.workspace.onMain([&] { s.view().performInspectorAction(Item::Action::auditStorage, std::nullopt); });
    s.step();
    s.f.workspace.onMain([&] {
        ASSERT_EQ(s.storage->audits.size(), 1u);
        EXPECT_TRUE(s.storage->audits[0].empty());
        ASSERT_TRUE(s.view().state.attachmentStorageAudit.has_value());
    });
}

TEST(StoredAttachments, PicturesOfTheRowsAndTheAudit) {
    const KORVELAcceptedAttachment a = attachmentOf("tides.csv", KORVELAttachmentFormat::csv);
    const KORVELAcceptedAttachment b = attachmentOf("chart.pdf", KORVELAttachmentFormat::searchablePDF);
    const KORVELAcceptedAttachment c = attachmentOf("notes.txt", KORVELAttachmentFormat::plainText);
    const KORVELAcceptedAttachment d = attachmentOf("log.txt", KORVELAttachmentFormat::plainText);
    StoredFixture s({a, b, c, d});
    s.f.workspace.onMain([&] {
        // The state is written directly and no check is run. All of it is set before the inspector
        // is constructed, so the first layout already shows it.
        SessionWorkspaceViewModel::ViewState& state = s.view().state;
        // The four rows cover four looks: verified, changed, unavailable with a reason and, for d,
        // still being verified.
        state.attachmentVerifications[a.id] = Verification::verified(2048);
        state.attachmentVerifications[b.id] = Verification::digestMismatch(std::string(64, 'e'));
        state.attachmentVerifications[c.id] = Verification::unavailable("Permission denied");
        state.verifyingAttachmentIDs.insert(d.id);
        state.isStoredAttachmentsInspectorExpanded = true;
        state.isAttachmentStorageAuditInspectorExpanded = true;
        // Collapsed, while the two sections to be pictured are expanded.
        state.isSessionInspectorExpanded = false;
        KORVELAttachmentStorageAudit audit;
        audit.recordedAttachmentCount = 4;
        audit.verifiedAttachmentCount = 3;
        // One issue refers to a recorded attachment and the other to a stray entry without an id,
        // so the picture shows both sorts.
        audit.issues = {{"changed-" + b.id.uuidString(), KORVELAttachmentStorageIssue::Kind::changedRecordedCopy, b.id, "chart.pdf",
                         "The managed file no longer matches its recorded SHA-256."},
                        {"invalid-stray.txt", KORVELAttachmentStorageIssue::Kind::invalidManagedEntry, std::nullopt, "stray.txt",
                         "An unexpected managed-storage entry was found. KORVEL preserved it."}};
        state.attachmentStorageAudit = audit;
        // Declaration order sets the teardown: the root goes first, then the appearance
        // coordinator, then the folder that holds its defaults file.
        TemporaryFolder folder;
        KORVELAppearanceCoordinator appearance{std::make_shared<JSONFileUserDefaults>(folder / "defaults.json")};
        auto* inspector = new SessionInspectorView(s.view());
        KORVELThemedRoot root(appearance, true, inspector);
        root.resize(340, 1300);
        root.show();
        // Showing and resizing post events, and handling those can post more; a few rounds let the
        // layout settle before the pictures are taken.
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
        // The widget carries the item's identifier as its object name. If it is not found, the
        // test leaves the lambda here and no picture is saved.
        ASSERT_NE(inspector->findChild<QPushButton*>(QStringLiteral("reuse-stored-attachment-") + QString::fromStdString(a.id.uuidString())),
                  nullptr);
        saveGrab(*inspector->section(SessionInspectorFlag::storedAttachments), "stored-attachments");
        // The object name is a fixed prefix followed by the issue's own id, here
        // "invalid-stray.txt".
        ASSERT_NE(inspector->findChild<QWidget*>(QStringLiteral("storage-audit-issue-invalid-stray.txt")), nullptr);
        saveGrab(*inspector->section(SessionInspectorFlag::storageAudit), "storage-audit");
    });
}
