/*
 * Shows the session inspector for a built-up user and assistant exchange, then checks its
 * sections, header text, links, keyboard path and close button through real clicks and key
 * presses. A test first puts its session in the fixture, if it needs its own, then calls make(),
 * and does all widget work inside workspace.onMain. Input changes the view model's state, and the
 * widgets follow once events have run, which is why pump() stands between many actions and their
 * checks. The tests also save pictures of the inspector under fixed names.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Workspace/InspectorSection.h"
#include "Views/Workspace/SessionInspectorView.h"
#include "Views/Workspace/SessionWorkspaceView.h"
#include "Views/Workspace/TranscriptTextBlock.h"
#include "Workspace/SessionWorkspaceViewModelSupport.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Runs several passes so that events posted while handling one pass, such as a layout update, are
// handled in the next. processEvents() does not wait, so work that is not yet due is not covered.
void pump() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// A Local exchange with a full snapshot and metrics, or the same sent to a Client.
KORVELSession exchangeSession(bool client) {
    KORVELSession session = sampleSession("Harbour log", Date{1000});
    // The first attachment is also the one the snapshot refers to, and the local test looks up its
    // row by ID. That test expects two IDs under verification, one for each file here.
    session.attachments = {textAttachment("tide-table.csv"), textAttachment("notes.txt")};
    KORVELTurn user = sampleTurn(KORVELTurnRole::user, Date{1000}, "When is high water at the harbour?");
    // The user turn keeps the local model ID in both variants, while the snapshot and the reply
    // carry "harbour-large" for a client.
    user.modelID = "CM-tide";
    user.modelRevision = "rev-CM-tide";
    KORVELRequestSnapshot snapshot;
    snapshot.requestID = user.requestID;
    snapshot.capturedAt = Date{1000};
    snapshot.modelID = client ? "harbour-large" : "CM-tide";
    snapshot.modelRevision = client ? "" : "rev-CM-tide";
    snapshot.contextStrategy = KORVELContextStrategy::recentTurns;
    snapshot.transmittedText = "When is high water at the harbour?";
    snapshot.includedTurnIDs = {UUID::random()};
    // The question is 34 characters long and plain ASCII, so its UTF-8 byte count is 34 too.
    // Change the text and both numbers must follow.
    snapshot.budget.directPromptCharacters = 34;
    snapshot.budget.directPromptUTF8Bytes = 34;
    snapshot.budget.measurementNote = "Measured by characters.";
    snapshot.omissions = {"No attachments were selected or transmitted."};
    snapshot.attachmentReferences = {KORVELAttachmentReference::transmittedReference(session.attachments[0])};
    // The two branches exclude each other: a client snapshot has a provider identity and no token
    // or memory figures, a local one has those figures and no provider.
    if (client) {
        KORVELProviderRequestIdentity identity;
        identity.connectionName = "Harbour Server";
        identity.baseURL = "https://models.example/v1/";
        identity.protocolName = "OpenAI-compatible Chat Completions";
        identity.configurationVersion = UUID::random();
        identity.target.modelID = "harbour-large";
        snapshot.provider = identity;
        snapshot.companionProviderInstructions = "You are KORVEL, a local assistant.";
    } else {
        snapshot.parameters.requestedMaxOutputTokens = 512;
        snapshot.budget.exactPromptTokens = 40;
        snapshot.budget.effectiveOutputTokens = 512;
        snapshot.budget.validatedModelContextTokens = 8192;
        LocalRequestMemoryCalculation memory;
        // The ULL suffix matters, since 6 shifted by 30 does not fit a 32-bit int. The figures
        // agree with each other: one step of 256 tokens at 262144 bytes each is 67108864 bytes,
        // the 64 MiB reserved below.
        memory.availableBytesBeforeReservation = 6ULL << 30;
        memory.reservedBytes = 64ULL << 20;
        memory.bytesPerTokenUpperBound = 262144;
        memory.allocationStepTokens = 256;
        memory.evidenceID = "memory-evidence-1";
        snapshot.budget.memoryCalculation = memory;
    }
    user.requestSnapshot = snapshot;
    KORVELTurn reply = sampleTurn(KORVELTurnRole::assistant, Date{1001}, "High water is at 12:40.");
    // The shared request ID ties the reply to the user turn, which alone holds the snapshot. One
    // test inspects the reply, another the user turn.
    reply.requestID = user.requestID;
    reply.modelID = snapshot.modelID;
    reply.modelRevision = snapshot.modelRevision;
    reply.completedAt = Date{1005};
    KORVELGenerationMetrics metrics = KORVELGenerationMetrics::fresh();
    // The times are consistent with the totals: 1001 to 1005 gives the 4 generation seconds, the
    // first chunk comes after 0.5 s, and 120 tokens over 4 s make 30 per second. The 23 streamed
    // bytes are the length of the reply text.
    metrics.generationStartedAt = Date{1001};
    metrics.firstChunkAt = Date{1001.5};
    metrics.lastChunkAt = Date{1004};
    metrics.terminalAt = Date{1005};
    metrics.streamedChunkCount = 12;
    metrics.streamedUTF8Bytes = 23;
    metrics.exactGeneratedTokens = 120;
    metrics.generationSeconds = 4;
    reply.generationMetrics = metrics;
    session.turns = {user, reply};
    return session;
}

// The inspector alone in a themed window, as tall as its content needs for the pictures.
struct InspectorWindow {
    // Member order matters: the appearance coordinator's defaults file lies in this folder, so the
    // folder must be constructed first and destroyed last.
    TemporaryFolder folder;
    KORVELAppearanceCoordinator appearance{std::make_shared<JSONFileUserDefaults>(folder / "defaults.json")};
    SessionInspectorView* inspector = nullptr;
    std::unique_ptr<KORVELThemedRoot> root;
    std::vector<QUrl> opened;

    explicit InspectorWindow(SessionViewModelFixture& f, int height = 900) {
        // Links are recorded in opened instead of reaching a browser. The callback captures this,
        // so the struct must stay in place while the inspector can still call it.
        inspector = new SessionInspectorView(*f.view, [this](const QUrl& url) { opened.push_back(url); });
        root = std::make_unique<KORVELThemedRoot>(appearance, true, inspector);
        root->resize(SessionWorkspaceView::inspectorIdealWidth, height);
        root->show();
        pump();
    }
    // Searches the whole widget tree below the inspector by object name and gives null when the
    // name or the type does not match. Asking for QWidget accepts any widget, which makes it the
    // stricter choice for checking absence.
    template <class T>
    T* find(const std::string& name) const {
        return inspector->findChild<T*>(QString::fromStdString(name));
    }
};

void openAll(SessionWorkspaceViewModel& view) {
    // Relies on the flags having the values 0 to 9 without gaps; a flag with value 10 would stay
    // as it was until the bound is raised.
    for (int flag = 0; flag < 10; ++flag) view.setInspectorSectionExpanded(static_cast<SessionInspectorFlag>(flag), true);
}

}  // namespace

TEST(SessionInspectorView, LocalRequestWithEverySectionOpenAndTheKeyboardPath) {
    SessionViewModelFixture f;
    f.session = exchangeSession(false);
    f.make();
    f.workspace.onMain([&] {
        f.selectLocalModel("CM-tide");
        // The reply is selected before the window exists, so the inspector already finds an
        // inspected turn when it first appears.
        f.window->selectInspectorTurn(f.session.turns[1].id, f.session.id);
        InspectorWindow w(f, 4300);
        // Appearing re-applied the inspected turn: "Session" folded.
        EXPECT_FALSE(f.view->state.isSessionInspectorExpanded);
        openAll(*f.view);
        pump();
        EXPECT_EQ(w.inspector->subtitle()->text(), "Session and selected request metadata");
        ASSERT_NE(w.find<QLabel>("session-inspector"), nullptr);
        EXPECT_EQ(w.find<QLabel>("session-inspector")->text(), "Inspector");
        EXPECT_EQ(w.inspector->closeButton()->toolTip(), "Close Inspector");
        EXPECT_NE(w.find<QWidget>("stored-attachment-" + f.session.attachments[0].id.uuidString()), nullptr);
        EXPECT_NE(w.find<QPushButton>("verify-stored-session-attachments"), nullptr);
        EXPECT_NE(w.find<QPushButton>("session-inspector-model-page"), nullptr);
        saveGrab(*w.root, "inspector-local");

        // In the 340-point column the header's texts are shown whole, wrapping where one line is
        // too short, and stay clear of the close button.
        for (QLabel* label : {w.inspector->subtitle(), w.find<QLabel>("session-inspector")}) {
            SCOPED_TRACE(label->text().toStdString());
            const QFontMetrics metrics(label->font());
            // A label passes if its text fits on one line or if it has room for at least two. With
            // a line spacing of 16, a text wider than its label needs a height of 32.
            EXPECT_TRUE(label->width() >= metrics.horizontalAdvance(label->text()) || label->height() >= 2 * metrics.lineSpacing())
                << label->width() << " x " << label->height();
            // geometry() is relative to the parent widget, so the comparison holds only while the
            // labels and the button share the same coordinates.
            EXPECT_LT(label->geometry().right(), w.inspector->closeButton()->geometry().left());
        }
        saveGrab(*w.inspector->subtitle()->parentWidget(), "inspector-header");

        // The catalogue link opens the model's page.
        w.find<QPushButton>("session-inspector-model-page")->click();
        // Stops the lambda here if nothing was recorded, so that opened[0] below is never read
        // from an empty vector.
        ASSERT_EQ(w.opened.size(), 1u);
        EXPECT_TRUE(w.opened[0].toString().startsWith("https://huggingface.co/")) << w.opened[0].toString().toStdString();

        // Tab from the close button reaches every section header in order.
        w.inspector->closeButton()->setFocus(Qt::TabFocusReason);
        std::vector<std::string> headers;
        // Other controls between the headers also take focus, hence more steps than headers. The
        // limit of 40 turns a broken tab chain into a failed comparison instead of an endless
        // loop.
        for (int step = 0; step < 40 && headers.size() < 10; ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            const std::string name = QApplication::focusWidget()->objectName().toStdString();
            if (name.rfind("session-inspector-section-", 0) == 0) headers.push_back(name);
        }
        EXPECT_EQ(headers, (std::vector<std::string>{
                               "session-inspector-section-session", "session-inspector-section-stored-attachments",
                               "session-inspector-section-selected-request", "session-inspector-section-context-sent",
                               "session-inspector-section-model", "session-inspector-section-performance-and-memory",
                               "session-inspector-section-generation-lifecycle", "session-inspector-section-attachments",
                               "session-inspector-section-errors-and-recovery", "session-inspector-section-attachment-storage-audit"}));

        // Space on a header folds its section, and only its flag changes.
        QAbstractButton* model = w.find<QAbstractButton>("session-inspector-section-model");
        model->setFocus(Qt::TabFocusReason);
        // A copy of the state, taken while every section is open, so the checks below can tell the
        // folded flag from untouched ones.
        const SessionWorkspaceViewModel::ViewState before = f.view->state;
        QTest::keyClick(model, Qt::Key_Space);
        pump();
        EXPECT_FALSE(f.view->state.isModelInspectorExpanded);
        EXPECT_EQ(f.view->state.isPerformanceInspectorExpanded, before.isPerformanceInspectorExpanded);
        EXPECT_EQ(f.view->state.isRequestInspectorExpanded, before.isRequestInspectorExpanded);
        // isVisible() is true only if all parents are shown as well, so this check needs the
        // window to be on show.
        EXPECT_FALSE(w.inspector->section(SessionInspectorFlag::model)->body()->isVisible());
        EXPECT_EQ(model->accessibleDescription(), "Collapsed");
        QTest::keyClick(model, Qt::Key_Space);
        pump();
        EXPECT_TRUE(f.view->state.isModelInspectorExpanded);
        EXPECT_TRUE(w.inspector->section(SessionInspectorFlag::model)->body()->isVisible());

        // Verify Stored Files marks both rows at once.
        w.find<QPushButton>("verify-stored-session-attachments")->click();
        // Read before pump(), so both IDs must be marked within the click itself, before any
        // queued work runs.
        EXPECT_EQ(f.view->state.verifyingAttachmentIDs.size(), 2u);
        pump();
    });
}

TEST(SessionInspectorView, ClientRequest) {
    SessionViewModelFixture f;
    f.session = exchangeSession(true);
    f.make();
    f.workspace.onMain([&] {
        f.window->selectInspectorTurn(f.session.turns[0].id, f.session.id);
        InspectorWindow w(f, 3000);
        openAll(*f.view);
        f.view->setInspectorSectionExpanded(SessionInspectorFlag::storedAttachments, false);
        pump();
        EXPECT_EQ(w.find<QWidget>("session-inspector-model-page"), nullptr);
        // Values are selectable text.
        bool foundDestination = false;
        // Looks through all text blocks for an exact match, including the final slash of the base
        // URL set in exchangeSession().
        for (TranscriptTextBlock* block : w.inspector->findChildren<TranscriptTextBlock*>()) {
            foundDestination = foundDestination || block->text() == "https://models.example/v1/";
        }
        EXPECT_TRUE(foundDestination);
        saveGrab(*w.root, "inspector-client");
    });
}

TEST(SessionInspectorView, NoSelectionAndTheCloseButtonHidesTheInspector) {
    SessionViewModelFixture f;
    f.make();
    f.workspace.onMain([&] {
        // Set to true first, so that the false at the end can only come from the close button.
        f.window->isInspectorVisible.set(true);
        InspectorWindow w(f, 640);
        EXPECT_EQ(w.inspector->subtitle()->text(), "Session metadata");
        ASSERT_NE(w.inspector->emptyState(), nullptr);
        EXPECT_EQ(w.inspector->emptyState()->objectName(), "session-inspector-empty");
        // Without an inspected turn section() gives null here, while the storage audit does not
        // depend on a selection.
        EXPECT_EQ(w.inspector->section(SessionInspectorFlag::storedAttachments), nullptr);
        EXPECT_NE(w.inspector->section(SessionInspectorFlag::storageAudit), nullptr);
        saveGrab(*w.root, "inspector-no-selection");

        // Selecting a turn elsewhere replaces the empty state with the turn's sections.
        KORVELSession changed = f.session;
        changed.turns = {sampleTurn(KORVELTurnRole::user, Date{1100}, "Hello")};
        // The session is updated before the selection, so the selected turn is already part of it.
        f.update(changed);
        f.view->selectTurnForInspector(changed.turns[0]);
        pump();
        EXPECT_EQ(w.inspector->emptyState(), nullptr);
        EXPECT_NE(w.inspector->section(SessionInspectorFlag::errors), nullptr);

        w.inspector->closeButton()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(w.inspector->closeButton(), Qt::Key_Space);
        // Checks the window's flag and not a widget, because the inspector sits directly in the
        // test's own root here.
        EXPECT_FALSE(f.window->isInspectorVisible());
    });
}

TEST(SessionInspectorView, TheSessionViewShowsTheInspectorInItsColumn) {
    SessionViewModelFixture f;
    f.make();
    f.workspace.onMain([&] {
        SessionWorkspaceView view(f.model(), *f.window, f.session, f.workspace.defaults, {});
        // The cast gives null both for a missing inspector and for a widget of another type, so
        // this one check covers both. The view is neither shown nor pumped first.
        EXPECT_NE(qobject_cast<SessionInspectorView*>(view.inspector()), nullptr);
    });
}
