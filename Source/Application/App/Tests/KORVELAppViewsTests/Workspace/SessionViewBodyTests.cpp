/*
 * Exercises the view model behind a Session's view: inspector toggling, confirming a provider
 * target, model reconciliation, dropped and chosen files, and the checks a companion makes before
 * sending. BodyFixture fills the inputs of SessionViewModelFixture first; make() then builds the
 * model, window state and view model from them, and everything after that runs inside onMain
 * blocks. Work that the view model starts, such as an import, is checked in a later onMain block.
 * Results are read from the window state, the model's stored Session and the recording doubles.
 * The last test covers the URL policy by itself, without a fixture.
 */
#include <gtest/gtest.h>

#include <QUrl>

#include "Support/CompanionDoubles.h"
#include "Views/Workspace/SessionAttachmentURLPolicy.h"
#include "Workspace/SessionWorkspaceViewModelSupport.h"

using namespace korvel;
using namespace korvel::test;
using Section = SessionInspectorPresentationContract::Section;

namespace {

// Both ids are random, so two turns stay distinct even with the same role and text. The fixed date
// keeps the clock out of the tests.
KORVELTurn turn(KORVELTurnRole role, const std::string& text) {
    KORVELTurn value;
    value.id = UUID::random();
    value.requestID = UUID::random();
    value.role = role;
    value.text = text;
    value.createdAt = Date{1000};
    return value;
}

// The fixture with a companion, an import service that takes files, and recorders of the callbacks.
struct BodyFixture {
    // Callbacks stored in this member capture the enclosing BodyFixture by pointer, so a
    // BodyFixture has to stay at the address where it was built.
    SessionViewModelFixture f;
    std::shared_ptr<RecordingCompanion> companion = std::make_shared<RecordingCompanion>();
    std::vector<bool> visibilityCalls;
    std::vector<std::optional<bool>> windowStateAtCall;
    std::vector<UUID> detached;

    // Only prepares inputs. Nothing is built until make(), so a test can still change `f.given` or
    // the stored Session between the two, as the case without a companion state does.
    explicit BodyFixture(bool importAvailable = true,
                         SessionWorkspaceViewModel::Presentation presentation = SessionWorkspaceViewModel::Presentation::workspace) {
        f.imports->available = importAvailable;
        // Runs inside f.make(), after the providers and the import service are set and before the
        // model exists. One object fills both companion roles, so a test sets its state and reads
        // its recorded calls in a single place.
        f.configure = [this](WorkspaceModel::Collaborators& c) {
            c.companionDesktopState = companion;
            c.companionModelChoice = companion;
        };
        f.given.presentation = presentation;
        // A plain pointer is handed over here; the `companion` member keeps the object alive. In
        // the workspace presentation the field keeps its default.
        if (presentation == SessionWorkspaceViewModel::Presentation::companion) f.given.companionState = companion.get();
        // Stores the argument and the window's own value at the moment of the call. Comparing the
        // two lists shows whether the window state was changed before or after the callback ran.
        f.given.inspectorVisibilityWillChange = [this](bool visible) {
            visibilityCalls.push_back(visible);
            windowStateAtCall.push_back(f.window->isInspectorVisible());
        };
        f.given.openDetachedSession = [this](const UUID& id) { detached.push_back(id); };
    }
    // Needed before view() and notice(), which dereference pointers that are null until then. It
    // enters onMain by itself, so the tests call it from outside such a block.
    void make() { f.make(); }
    SessionWorkspaceViewModel& view() { return *f.view; }
    std::optional<std::string> notice() { return f.window->attachmentNotice(); }
    // The imports the service was asked for; each starts once the main executor runs its tasks.
    const std::vector<std::vector<std::filesystem::path>>& imports() const { return f.imports->imports; }
};

}  // namespace

// One inspector is followed through five visibility changes, with the Session gaining its turns
// halfway.
TEST(SessionViewBody, InspectorToggleSelectsTheLastTurnOnlyWithoutAnInspectedOne) {
    BodyFixture b;
    b.make();
    b.f.workspace.onMain([&] {
        // Without turns the toggle only shows the inspector.
        EXPECT_EQ(b.view().inspectorToggleTitle(), "Show Inspector");
        // The Session has no turns yet, so there is nothing to select and the inspected turn stays
        // null.
        b.view().toggleInspector();
        EXPECT_TRUE(b.f.window->isInspectorVisible());
        EXPECT_EQ(b.f.window->inspectorTurnID(b.f.session.id), std::nullopt);
        EXPECT_EQ(b.view().inspectorToggleTitle(), "Hide Inspector");
        // The callback sees the new value already; asking again for what is shown calls nothing.
        b.view().setInspectorVisible(true);
        EXPECT_EQ(b.visibilityCalls, (std::vector<bool>{true}));
        EXPECT_EQ(b.windowStateAtCall, (std::vector<std::optional<bool>>{true}));
        b.view().toggleInspector();
        EXPECT_FALSE(b.f.window->isInspectorVisible());

        KORVELSession session = b.f.session;
        session.turns = {turn(KORVELTurnRole::user, "Hello"), turn(KORVELTurnRole::assistant, "Hi")};
        // Stores the turns in the model and in the view model together, so both see the same last
        // turn when the inspector opens next.
        b.f.update(session);
        // Collapsed beforehand so that the expectation below proves the toggle expanded it. The
        // Session section goes the other way: it starts expanded and ends collapsed.
        b.view().state.isContextInspectorExpanded = false;
        b.view().toggleInspector();
        // Opening without an inspected turn picks the newest one, here the assistant's "Hi", and
        // arranges the sections for looking at a turn.
        EXPECT_EQ(b.f.window->inspectorTurnID(session.id), session.turns.back().id);
        EXPECT_FALSE(b.view().state.isSessionInspectorExpanded);
        EXPECT_TRUE(b.view().state.isRequestInspectorExpanded);
        EXPECT_TRUE(b.view().state.isContextInspectorExpanded);
        EXPECT_TRUE(b.view().state.isPerformanceInspectorExpanded);
        EXPECT_TRUE(b.view().state.isGenerationLifecycleInspectorExpanded);

        // Hiding and showing again keeps the turn the user chose.
        b.view().selectTurnForInspector(session.turns.front());
        // Hides, then shows. The first turn is still inspected afterwards, where a fresh selection
        // would have given the last one.
        b.view().toggleInspector();
        b.view().toggleInspector();
        EXPECT_EQ(b.f.window->inspectorTurnID(session.id), session.turns.front().id);
        // Five real changes: shown without turns, hidden, shown with turns, hidden, shown. Neither
        // the repeated request to show nor the choice of a turn while the inspector was open adds
        // an entry.
        EXPECT_EQ(b.visibilityCalls, (std::vector<bool>{true, false, true, false, true}));
    });
}

// In the companion presentation a request to show is passed on as the Session's id to
// openDetachedSession. The window's inspector state and the visibility callback are left alone.
TEST(SessionViewBody, CompanionInspectorRequestsOpenTheDetachedWindowInstead) {
    BodyFixture b(true, SessionWorkspaceViewModel::Presentation::companion);
    b.make();
    b.f.workspace.onMain([&] {
        // A request to hide has nothing to open, so it must not reach the detached window
        // callback.
        b.view().setInspectorVisible(false);
        EXPECT_TRUE(b.detached.empty());
        b.view().setInspectorVisible(true);
        EXPECT_EQ(b.detached, (std::vector<UUID>{b.f.session.id}));
        EXPECT_FALSE(b.f.window->isInspectorVisible());
        EXPECT_TRUE(b.visibilityCalls.empty());
    });
}

// A target may go stale while its dialog is open, so confirming checks the connection and the
// model again instead of relying on the earlier proposal.
TEST(SessionViewBody, ProviderConfirmationSelectsOnlyAStillUsableTarget) {
    BodyFixture b;
    b.make();
    ProviderConnection connection = connectionWith("Lab", {choice("gpt-lab"), choice("off")});
    // The connection stays enabled and only the model "off" is not, which isolates the check on
    // the model from the check on the connection.
    connection.models[1].enabled = false;
    // The store holds a copy. Later steps therefore switch `stored[0]`, while the local
    // `connection` only supplies ids and the version.
    b.f.providers->stored = {connection};
    b.f.workspace.onMain([&] {
        // Writes the pending target straight into the view state, as an open dialog would hold it.
        // The version equals the stored one, so a version mismatch cannot be the reason for a
        // refusal.
        auto propose = [&](const std::string& model) {
            b.view().state.pendingProviderTarget = KORVELProviderTarget{connection.id, model, connection.version};
        };
        propose("gpt-lab");
        const std::optional<std::string> message = b.view().providerConfirmationMessage();
        // A failed ASSERT returns from the lambda only, which is enough to keep the dereference
        // below from running on an empty optional.
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(*message,
                  "Lab\nhttps://models.example\nModel: gpt-lab\n\nWhen you Send, the chosen context may include earlier messages, "
                  "extracted attachment text and selected images. They leave this computer for this provider. Provider terms, "
                  "retention and charges apply. No request is sent by this selection.");

        // A disabled model, then a disabled connection: nothing is selected, the dialog closes.
        propose("off");
        b.view().confirmPendingProviderTarget();
        EXPECT_FALSE(b.view().state.pendingProviderTarget.has_value());
        EXPECT_FALSE(b.f.model().session(b.f.session.id)->providerTarget.has_value());
        // "gpt-lab" itself is still enabled, so this refusal can come only from the connection.
        b.f.providers->stored[0].enabled = false;
        propose("gpt-lab");
        b.view().confirmPendingProviderTarget();
        EXPECT_FALSE(b.f.model().session(b.f.session.id)->providerTarget.has_value());
        // Usable again, so that Private Mode is the one thing left that can close the next
        // proposal.
        b.f.providers->stored[0].enabled = true;

        // Private Mode turning on closes it unselected; turning off does nothing.
        propose("gpt-lab");
        // The argument is the new value of Private Mode. Only true clears the pending target;
        // false leaves the dialog open.
        b.view().privateModeDidChange(false);
        EXPECT_TRUE(b.view().state.pendingProviderTarget.has_value());
        b.view().privateModeDidChange(true);
        EXPECT_FALSE(b.view().state.pendingProviderTarget.has_value());

        // A gone connection gives no message; Cancel clears the target.
        b.view().state.pendingProviderTarget = KORVELProviderTarget{UUID::random(), "gpt-lab", std::nullopt};
        // The random id matches no stored connection, so there is no name or address to build the
        // text from.
        EXPECT_EQ(b.view().providerConfirmationMessage(), std::nullopt);
        b.view().dismissPendingProviderTarget();
        EXPECT_FALSE(b.view().state.pendingProviderTarget.has_value());

        // The successful selection comes last on purpose: the Session keeps its target afterwards,
        // and the earlier checks for an empty target would fail if it ran before them.
        propose("gpt-lab");
        b.view().confirmPendingProviderTarget();
        // Read from the model, not from the view, to show that the confirmation reached the stored
        // Session.
        const std::optional<KORVELProviderTarget> selected = b.f.model().session(b.f.session.id)->providerTarget;
        ASSERT_TRUE(selected.has_value());
        EXPECT_EQ(selected->connectionID, connection.id);
        EXPECT_EQ(selected->modelID, "gpt-lab");
    });
}

// Two conditions hold reconciliation back. Each is raised alone, so each zero belongs to one of
// them.
TEST(SessionViewBody, ReconciliationWaitsOutAFactoryResetAndDataThatMayNotChange) {
    BodyFixture b(true, SessionWorkspaceViewModel::Presentation::companion);
    b.make();
    b.f.workspace.onMain([&] {
        // Counts the recorded calls by name. The count is cumulative, so the final 1 also says
        // that neither held back attempt was made up for later.
        auto applied = [&] { return std::count(b.companion->calls.begin(), b.companion->calls.end(), "applyCompanionModel"); };
        b.f.model().isFactoryResetInProgress.set(true);
        b.view().reconcileModelSelection();
        EXPECT_EQ(applied(), 0);
        // Lowered before the load flag is cleared; otherwise the second zero could still come from
        // the reset.
        b.f.model().isFactoryResetInProgress.set(false);
        b.f.model().didLoadSessionStoreSuccessfully.set(false);
        b.view().reconcileModelSelection();
        EXPECT_EQ(applied(), 0);
        b.f.model().didLoadSessionStoreSuccessfully.set(true);
        b.view().reconcileModelSelection();
        // With both conditions lifted the same request reaches the companion, which shows that the
        // zeros above were due to the flags.
        EXPECT_EQ(applied(), 1);
    });
}

TEST(SessionViewBody, DropsImportFilesOnceAndRefuseWhatCannotBeTaken) {
    BodyFixture b;
    b.make();
    // Cleaning turns "/tmp/x/../a.txt" into "/tmp/a.txt", the same path as the first URL, so the
    // list holds one file and not two.
    const std::vector<std::filesystem::path> files =
        SessionAttachmentURLPolicy::canonicalFilePaths({QUrl::fromLocalFile("/tmp/a.txt"), QUrl::fromLocalFile("/tmp/x/../a.txt")});
    // The returned true means the drop was accepted, not that the import is done. The recorded
    // import is therefore looked at in the next onMain block.
    b.f.workspace.onMain([&] { EXPECT_TRUE(b.view().dropAttachments(files)); });
    b.f.workspace.onMain([&] {
        ASSERT_EQ(b.imports().size(), 1u);
        EXPECT_EQ(b.imports()[0], (std::vector<std::filesystem::path>{"/tmp/a.txt"}));

        // Only web addresses: refused, and the notice says why.
        EXPECT_FALSE(b.view().dropAttachments(SessionAttachmentURLPolicy::canonicalFilePaths({QUrl("https://example.com/a.txt")})));
        // Web addresses leave the path list empty, and an empty drop on a Session that could take
        // files is the case that earns this notice.
        EXPECT_EQ(b.notice(), SessionWorkspaceViewModel::noReadableFileURLNotice);

        // An archived Session shows no overlay and refuses without a word.
        b.f.window->attachmentNotice.set(std::nullopt);
        KORVELSession archived = b.f.session;
        archived.isArchived = true;
        b.f.update(archived);
        // Asks for the overlay as a drag over the view would. The state stays false because an
        // archived Session accepts no files.
        b.view().setDroppingAttachments(true);
        EXPECT_FALSE(b.view().state.isDroppingAttachments);
        EXPECT_FALSE(b.view().dropAttachments(files));
        // The notice was cleared before archiving, so null here means that the refused drop wrote
        // nothing.
        EXPECT_EQ(b.notice(), std::nullopt);
    });
    // Checked in a fresh block, so an import wrongly queued by one of the refused drops would have
    // shown up as a second entry.
    b.f.workspace.onMain([&] { EXPECT_EQ(b.imports().size(), 1u); });
}

// Availability is decided before the files are looked at, and that order is visible in the notice,
// which stays empty for every kind of drop.
TEST(SessionViewBody, WithoutTheImportPipelineDropsAreRefusedSilently) {
    BodyFixture b(false);
    b.make();
    b.f.workspace.onMain([&] {
        EXPECT_FALSE(b.view().acceptsDroppedAttachments());
        b.view().setDroppingAttachments(true);
        EXPECT_FALSE(b.view().state.isDroppingAttachments);
        EXPECT_FALSE(b.view().dropAttachments({"/tmp/a.txt"}));
        // The same empty list produces the notice when the service is available. Here it must not,
        // since readable files would be refused as well.
        EXPECT_FALSE(b.view().dropAttachments({}));
        EXPECT_EQ(b.notice(), std::nullopt);
        // Chosen files are not offered to it either.
        b.view().finishChoosingFiles({{"/tmp/a.txt"}, std::nullopt});
        EXPECT_FALSE(b.view().state.isImportingAttachments);
    });
    // Looked at after the earlier block has ended, when an import that had been started would have
    // been recorded.
    b.f.workspace.onMain([&] { EXPECT_TRUE(b.imports().empty()); });
}

// A chooser result carries a list of files and an optional error. The first part runs in the
// workspace, the second in the companion, where ownership of the Session is checked first.
TEST(SessionViewBody, ChosenFilesAreImportedAndAChooserErrorBecomesTheNotice) {
    BodyFixture b;
    b.make();
    b.f.workspace.onMain([&] { b.view().finishChoosingFiles({{"/home/u/notes.md"}, std::nullopt}); });
    b.f.workspace.onMain([&] {
        EXPECT_EQ(b.imports().size(), 1u);
        b.view().finishChoosingFiles({{}, std::string("The folder could not be read.")});
        EXPECT_EQ(b.notice(), "The folder could not be read.");
    });
    // Still the one import from before: a result that holds an error shows its text and starts
    // nothing.
    b.f.workspace.onMain([&] { EXPECT_EQ(b.imports().size(), 1u); });

    // In the companion, a result for a Session the companion does not own is ignored.
    BodyFixture c(true, SessionWorkspaceViewModel::Presentation::companion);
    c.make();
    c.f.workspace.onMain([&] {
        c.view().finishChoosingFiles({{"/home/u/notes.md"}, std::nullopt});
        c.view().finishChoosingFiles({{}, std::string("failed")});
        // Ownership is checked before either part of the result, so the error text is dropped
        // together with the files.
        EXPECT_EQ(c.notice(), std::nullopt);
    });
    c.f.workspace.onMain([&] {
        EXPECT_TRUE(c.imports().empty());
        // Its own conversation, shown in its own window, takes the files.
        c.companion->conversation = c.f.session.id;
        // Both values have to name this Session. The step after next changes this one alone, and
        // the same files are then ignored.
        c.companion->windowSession = c.f.session.id;
        c.view().finishChoosingFiles({{"/home/u/notes.md"}, std::nullopt});
    });
    c.f.workspace.onMain([&] {
        EXPECT_EQ(c.imports().size(), 1u);
        // The conversation shown elsewhere is not owned.
        c.companion->windowSession = UUID::random();
        c.view().finishChoosingFiles({{"/home/u/notes.md"}, std::nullopt});
    });
    // The count stays at 1 because the last result arrived while the companion's window showed
    // another Session.
    c.f.workspace.onMain([&] { EXPECT_EQ(c.imports().size(), 1u); });
}

// Covers two separate steps: companionModelIssue() judges the stored choice, and
// prepareCompanionSelection() also needs the Session to be owned and the choice to be applied. The
// second can fail while the first finds nothing wrong.
TEST(SessionViewBody, CompanionSelectionChecks) {
    // The workspace passes without touching the notice.
    BodyFixture w;
    w.make();
    w.f.workspace.onMain([&] {
        EXPECT_EQ(w.view().companionModelIssue(), std::nullopt);
        EXPECT_TRUE(w.view().prepareCompanionSelection());
        EXPECT_EQ(w.notice(), std::nullopt);
    });

    // The companion presentation without a companion state.
    BodyFixture none(true, SessionWorkspaceViewModel::Presentation::companion);
    // Cleared before make(), because that is when the view model receives the given values. The
    // constructor had set it for this presentation.
    none.f.given.companionState = nullptr;
    none.make();
    none.f.workspace.onMain([&] {
        EXPECT_EQ(none.view().companionModelIssue(), "Open Companion Mode again to start a conversation.");
        EXPECT_FALSE(none.view().prepareCompanionSelection());
        EXPECT_EQ(none.notice(), "Open Companion Mode again to start a conversation.");
        // Without a companion state there are no preferences to take a character from, so a fixed
        // name is used.
        EXPECT_EQ(none.view().companionPersonaName(), "NYLA");
    });

    BodyFixture c(true, SessionWorkspaceViewModel::Presentation::companion);
    c.make();
    c.f.workspace.onMain([&] {
        CompanionPreferences& preferences = c.companion->preferences();
        // Set first because model choices are kept per character; the choice stored below names
        // the same one.
        preferences.setCharacter(KORVELCompanionCharacter::tarin);
        // No choice stored: the model's own text for that.
        EXPECT_EQ(c.view().companionModelIssue(),
                  "Choose a model in the Companion\u2019s Model and message options or Settings \u2192 Companions \u2192 Companion catalog.");
        // A usable choice, but a Session the companion does not own: the busy text with the persona.
        c.f.providers->stored = {connectionWith("Lab", {choice("gpt-lab")})};
        // The choice refers to the connection by id, so the connection is put into the store
        // before it. With both in place the issue disappears.
        preferences.setModelChoice(CompanionModelChoice::provider(c.f.providers->stored[0].id, "gpt-lab"), KORVELCompanionCharacter::tarin);
        EXPECT_EQ(c.view().companionModelIssue(), std::nullopt);
        // No issue with the choice, yet the preparation fails, since the companion has not been
        // told that this conversation is its own.
        EXPECT_FALSE(c.view().prepareCompanionSelection());
        EXPECT_EQ(c.notice(), "The companion model is busy or unavailable. Review the model in TARIN\u2019s Model and message options "
                              "before sending.");
        // Owned and applied: it passes.
        c.companion->conversation = c.f.session.id;
        c.companion->windowSession = c.f.session.id;
        // Removes the busy text of the failed attempt, so that the null below shows a successful
        // preparation writes no notice.
        c.f.window->attachmentNotice.set(std::nullopt);
        EXPECT_TRUE(c.view().prepareCompanionSelection());
        EXPECT_EQ(c.notice(), std::nullopt);
        // Owned, but the model refuses to apply the choice.
        c.companion->appliesCompanionModel = false;
        // Ownership and choice are unchanged from the passing case; only the companion's answer to
        // applying the model differs.
        EXPECT_FALSE(c.view().prepareCompanionSelection());
        preferences.setModelChoice(std::nullopt, KORVELCompanionCharacter::tarin);
        preferences.setCharacter(KORVELCompanionCharacter::oska);
    });
}

// Runs the policy on plain lists. QList equality compares order as well as content, so each row
// also fixes the order of the result.
TEST(SessionAttachmentURLPolicy, KeepsEachCleanedFilePathOnceInOrder) {
    struct Case {
        // Added to the failure message, since all rows share one expectation in the loop.
        const char* name;
        QList<QUrl> input;
        QList<QUrl> expected;
    };
    // In the mixed row b.txt stays before a.txt, so the result is not sorted. In the last row
    // "/tmp/./x/../a.txt" and "/tmp//a.txt" both become "/tmp/a.txt"; the first is kept, the
    // second dropped, and c.txt follows.
    const std::vector<Case> cases{
        {"empty", {}, {}},
        {"web only", {QUrl("https://example.com/a.txt"), QUrl("mailto:a@example.com")}, {}},
        {"mixed keeps files",
         {QUrl("https://example.com/a"), QUrl::fromLocalFile("/tmp/b.txt"), QUrl::fromLocalFile("/tmp/a.txt")},
         {QUrl::fromLocalFile("/tmp/b.txt"), QUrl::fromLocalFile("/tmp/a.txt")}},
        {"dot segments and doubles",
         {QUrl::fromLocalFile("/tmp/./x/../a.txt"), QUrl::fromLocalFile("/tmp//a.txt"), QUrl::fromLocalFile("/tmp/c.txt")},
         {QUrl::fromLocalFile("/tmp/a.txt"), QUrl::fromLocalFile("/tmp/c.txt")}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SessionAttachmentURLPolicy::canonicalFileURLs(c.input), c.expected) << c.name;
    }
}
