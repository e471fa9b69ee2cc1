/*
 * Checks how a stopped, failed or finished turn is presented, both as data derived by
 * SessionWorkspaceViewModel and as the widgets TurnOutcomeWidgets builds from it. The usual path
 * starts with a turn from turnWith, passes it through a label, row or button function, and
 * compares the resulting texts, with a saved picture for the widgets. The last test follows
 * attachment checks instead. It steps a background executor and the main executor in turn, so that
 * the state between two answers can be read.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

#include "KORVELPlatform/Async/TestExecutor.h"
#include "Support/Artifacts.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Workspace/TurnOutcomeWidgets.h"
#include "Workspace/SessionWorkspaceViewModelSupport.h"

using namespace korvel;
using namespace korvel::test;

namespace {

using RetryButton = SessionWorkspaceViewModel::RetryButton;

// Verifies on an executor of its own, so a test decides when each answer arrives.
class SteppedVerification final : public AttachmentImportService {
public:
    // The executor is held by reference, so it has to outlive the service and every check still
    // waiting on it.
    explicit SteppedVerification(Executor& background) : background_(background) {}
    // Looked up by attachment id when the background job runs, not when the check is requested.
    std::map<UUID, KORVELManagedAttachmentVerification> answers;

    void removeManagedSessionCopies(const UUID&) override {}
    void removePendingAttachmentCommit(const UUID&, const UUID&, const std::optional<std::filesystem::path>&) override {}
    Task<KORVELManagedAttachmentVerification> verifyManagedCopy(KORVELAttachmentReference reference, UUID,
                                                                std::optional<std::filesystem::path>) override {
        // The coroutine is suspended here until the test runs background_. The id is captured by
        // value, so the job does not depend on the reference object. An id without an entry makes
        // at() throw, so each id under test needs its answer first.
        co_return co_await runOn(background_, [this, id = reference.id] { return answers.at(id); });
    }

private:
    Executor& background_;
};

// The random id keeps two references apart even if their names are equal; fields not set here keep
// their defaults.
KORVELAttachmentReference referenceTo(const std::string& name) {
    KORVELAttachmentReference reference;
    reference.id = UUID::random();
    reference.displayName = name;
    return reference;
}

// The state is overwritten after sampleTurn has filled the rest, so each test names just the role
// and state it depends on.
KORVELTurn turnWith(KORVELTurnRole role, KORVELTurnState state) {
    KORVELTurn turn = sampleTurn(role, Date{5});
    turn.state = state;
    return turn;
}

}  // namespace

// Role and state decide whether there is a button at all; canRetry decides only whether it is
// enabled and which help it shows.
TEST(TurnOutcomeDisplays, RetryButtonOnlyUnderAStoppedOrFailedReply) {
    struct Case {
        const char* name;
        KORVELTurnRole role;
        KORVELTurnState state;
        bool canRetry;
        std::optional<std::string> help;  // none: no button
    };
    const std::string ready = "Retry with the same prompt, model revision, and output cap";
    const std::string notReady = "Prepare the same Local model revision before retrying";
    // The four rows without a button all pass canRetry as true, so a missing button can come only
    // from the role or the state.
    const std::vector<Case> cases{
        {"cancelled reply, model not ready", KORVELTurnRole::assistant, KORVELTurnState::cancelled, false, notReady},
        {"failed reply, retry possible", KORVELTurnRole::assistant, KORVELTurnState::failed, true, ready},
        {"cancelled user turn", KORVELTurnRole::user, KORVELTurnState::cancelled, true, std::nullopt},
        {"failed user turn", KORVELTurnRole::user, KORVELTurnState::failed, true, std::nullopt},
        {"completed reply", KORVELTurnRole::assistant, KORVELTurnState::completed, true, std::nullopt},
        {"streaming reply", KORVELTurnRole::assistant, KORVELTurnState::streaming, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const KORVELTurn turn = turnWith(c.role, c.state);
        const auto button = SessionWorkspaceViewModel::retryButton(turn, c.canRetry);
        // A mismatch ends the test here, so *c.help below is read only when both the button and
        // the expected help exist.
        ASSERT_EQ(button.has_value(), c.help.has_value());
        if (!button) continue;
        EXPECT_EQ(button->enabled, c.canRetry);
        EXPECT_EQ(button->help, *c.help);
        EXPECT_EQ(button->identifier, "retry-" + turn.id.uuidString());
        EXPECT_EQ(button->requestID, turn.requestID);
    }

    // Through the workspace model: a cancelled reply without a recorded request cannot be retried.
    SessionViewModelFixture f;
    f.make();
    f.workspace.onMain([&] {
        const KORVELTurn turn = turnWith(KORVELTurnRole::assistant, KORVELTurnState::cancelled);
        const auto button = f.view->retryButton(turn);
        // Inside the lambda a failed ASSERT returns from the lambda alone, which is enough to
        // protect the dereferences that follow.
        ASSERT_TRUE(button);
        EXPECT_FALSE(button->enabled);
        EXPECT_EQ(button->help, notReady);
    });
}

TEST(TurnOutcomeDisplays, RetryButtonWidgetInBothStates) {
    const KORVELTurn turn = turnWith(KORVELTurnRole::assistant, KORVELTurnState::failed);
    for (const bool canRetry : {true, false}) {
        SCOPED_TRACE(canRetry);
        QWidget root;
        int clicks = 0;
        // The button has root as its parent but is still held by the local pointer. It is declared
        // after root and so destroyed first, which takes it out of root's children before root
        // deletes those that remain.
        auto button = TurnOutcomeWidgets::retryButton(*SessionWorkspaceViewModel::retryButton(turn, canRetry), [&] { ++clicks; }, &root);
        auto* layout = new QVBoxLayout(&root);
        layout->setContentsMargins(12, 12, 12, 12);
        layout->addWidget(button.get());
        EXPECT_EQ(button->text(), "Retry");
        EXPECT_EQ(button->property(SymbolIcon::symbolProperty).toString(), "arrow.clockwise");
        EXPECT_EQ(button->objectName().toStdString(), "retry-" + turn.id.uuidString());
        EXPECT_EQ(button->isEnabled(), canRetry);
        EXPECT_EQ(button->toolTip().toStdString(), canRetry ? "Retry with the same prompt, model revision, and output cap"
                                                            : "Prepare the same Local model revision before retrying");
        // Qt ignores click() on a disabled button, so the counter reaches 1 when canRetry is true
        // and stays at 0 otherwise.
        button->click();
        EXPECT_EQ(clicks, canRetry ? 1 : 0);
        root.resize(160, 56);
        saveGrab(root, canRetry ? "retry-button-enabled" : "retry-button-disabled");
        layout->removeWidget(button.get());
    }
}

TEST(TurnOutcomeDisplays, LabelsForFormatsLimitsAndDurations) {
    using F = KORVELAttachmentFormat;
    const std::vector<std::pair<F, std::string>> names{
        {F::plainText, "Plain text"}, {F::sourceCode, "Source code"}, {F::markdown, "Markdown"},
        {F::json, "JSON"},            {F::yaml, "YAML"},              {F::xml, "XML"},
        {F::csv, "CSV"},              {F::searchablePDF, "Searchable PDF"}, {F::scannedPDF, "PDF with visual pages"},
        {F::image, "Image"},          {F::audio, "Audio"},            {F::video, "Video"},
    };
    for (const auto& [format, name] : names) EXPECT_EQ(displayName(format), name);

    KORVELRequestSnapshot local;
    KORVELRequestSnapshot client;
    // The two snapshots differ only in whether a provider is present; an identity with default
    // contents is enough to change the label.
    client.provider = KORVELProviderRequestIdentity{};
    struct LimitCase {
        std::int64_t limit;
        const KORVELRequestSnapshot* snapshot;
        std::string expected;
    };
    // A limit of 0 gives "Provider default" when a provider is present and the caller's own text,
    // here "Automatic", when not. A positive limit is printed without digit grouping whatever the
    // snapshot, so 40960 does not become 40,960.
    const std::vector<LimitCase> limits{
        {0, &client, "Provider default"}, {0, &local, "Automatic"}, {512, &client, "512 tokens"},
        {512, &local, "512 tokens"},      {40960, &local, "40960 tokens"},
    };
    for (const auto& c : limits) EXPECT_EQ(SessionWorkspaceViewModel::outputLimitLabel(c.limit, *c.snapshot, "Automatic"), c.expected);

    // The default locale belongs to the whole process, so it is copied here and put back at the
    // end. The checks in between use EXPECT, because a failing ASSERT would leave the test with
    // the German locale still set.
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // Three decimals are always shown: 0.1234 is cut to 0.123, 2.0005 goes up to 2.001, and 1234.5
    // gains the US grouping comma.
    const std::vector<std::pair<double, std::string>> seconds{
        {0, "0.000 seconds"}, {1.5, "1.500 seconds"}, {2.0005, "2.001 seconds"}, {0.1234, "0.123 seconds"}, {1234.5, "1,234.500 seconds"},
    };
    for (const auto& [value, expected] : seconds) EXPECT_EQ(secondsLabel(value), expected);
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // Only the number follows the locale, with a comma as the decimal sign; the word "seconds"
    // stays English.
    EXPECT_EQ(secondsLabel(1.5), "1,500 seconds");
    QLocale::setDefault(saved);
}

TEST(TurnOutcomeDisplays, LifecycleRowsShowEachMilestone) {
    KORVELTurn turn = turnWith(KORVELTurnRole::assistant, KORVELTurnState::completed);
    turn.createdAt = *Date::parseISO8601("2026-01-31T09:15:00Z");
    KORVELGenerationMetrics metrics;
    metrics.generationStartedAt = *Date::parseISO8601("2026-01-31T09:15:01Z");
    // The fraction is there to be dropped: 09:15:02.400 appears in the row as 09:15:02.
    metrics.firstChunkAt = *Date::parseISO8601("2026-01-31T09:15:02.400Z");
    turn.generationMetrics = metrics;
    const auto rows = generationLifecycleRowTexts(turn);
    // Three recorded dates give three rows, and the size must hold before rows[2] is read.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (LifecycleRowText{"Assistant turn created", "2026-01-31T09:15:00Z \u00B7 Durable response placeholder created"}));
    EXPECT_EQ(rows[2], (LifecycleRowText{"First chunk received", "2026-01-31T09:15:02Z \u00B7 First persisted stream observation"}));

    QWidget root;
    auto* layout = new QVBoxLayout(&root);
        layout->setContentsMargins(12, 12, 12, 12);
    auto widget = TurnOutcomeWidgets::lifecycleRows(turn, &root);
    ASSERT_TRUE(widget);
    // release() leaves the widget to its Qt parent, so it lives as long as root and can be found
    // by the searches below.
    layout->addWidget(widget.release());
    const auto labels = root.findChildren<QLabel*>();
    ASSERT_FALSE(labels.isEmpty());
    EXPECT_EQ(labels.front()->text(), "Recorded lifecycle");
    EXPECT_EQ(root.findChildren<QWidget*>("generation-lifecycle-row").size(), 3);
    root.resize(440, root.sizeHint().height());
    saveGrab(root, "turn-lifecycle-rows");

    // A user turn has no milestones: neither heading nor rows.
    EXPECT_EQ(TurnOutcomeWidgets::lifecycleRows(turnWith(KORVELTurnRole::user, KORVELTurnState::completed)), nullptr);
}

TEST(TurnOutcomeDisplays, OutcomeStatusLabels) {
    SessionViewModelFixture f;
    f.make();
    f.workspace.onMain([&] {
        QWidget root;
        auto* layout = new QVBoxLayout(&root);
        layout->setContentsMargins(12, 12, 12, 12);
        KORVELTurn stopped = turnWith(KORVELTurnRole::assistant, KORVELTurnState::cancelled);
        KORVELTurn failed = turnWith(KORVELTurnRole::assistant, KORVELTurnState::failed);
        // Copied from failed, so the two differ only in errorMessage. Without a message the label
        // falls back to "Generation failed."; with one it shows the message itself.
        KORVELTurn failedWithMessage = failed;
        failedWithMessage.errorMessage = "The runtime stopped responding.";
        std::vector<QLabel*> labels;
        for (const KORVELTurn* turn : {&stopped, &failed, &failedWithMessage}) {
            auto label = TurnOutcomeWidgets::outcomeStatus(*f.view->turnOutcomeStatus(*turn), &root);
            // The raw pointer has to be taken before release() on the next line, after which
            // label.get() would be null.
            labels.push_back(label.get());
            layout->addWidget(label.release());
        }
        EXPECT_EQ(labels[0]->text(), "Stopped");
        EXPECT_EQ(labels[1]->text(), "Generation failed.");
        EXPECT_EQ(labels[2]->text(), "The runtime stopped responding.");
        // Only the red channel is bounded, so the exact shade may change without breaking the
        // test.
        EXPECT_GT(labels[1]->palette().color(QPalette::WindowText).red(), 150);
        root.resize(300, root.sizeHint().height());
        saveGrab(root, "turn-outcome-statuses");
    });
}

TEST(TurnOutcomeDisplays, VerifyingMarksAllAndClearsEachAfterItsOwnResult) {
    // Declared before the fixture and the service, and so destroyed after them, because the
    // service keeps a reference to it.
    TestExecutor background;
    SessionViewModelFixture f;
    auto service = std::make_shared<SteppedVerification>(background);
    auto collaborators = f.workspace.collaborators();
    collaborators.providers = f.providers;
    collaborators.attachmentImportService = service;
    // The service must be among the collaborators before the model is made; the window and the
    // view are then built on that model.
    f.workspace.make(std::move(collaborators));
    f.workspace.onMain([&] {
        f.model().sessions.set({f.session});
        f.window = std::make_unique<WorkspaceWindowState>(f.workspace.executor, UUID::random(), f.session.id, false);
        f.view = std::make_unique<SessionWorkspaceViewModel>(f.model(), *f.window, f.session, f.workspace.defaults);
    });
    const KORVELAttachmentReference first = referenceTo("a.txt");
    const KORVELAttachmentReference second = referenceTo("b.txt");
    service->answers[first.id] = KORVELManagedAttachmentVerification::verified(2048);
    service->answers[second.id] = KORVELManagedAttachmentVerification::digestMismatch(std::string(64, 'f'));

    f.workspace.onMain([&] {
        // An older result for the first attachment shows later that a new answer replaces what was
        // stored.
        f.view->state.attachmentVerifications[first.id] = KORVELManagedAttachmentVerification::missing();
        f.view->verifyAttachments({first, second});
        // Both ids are marked within the call itself, before either executor has run a job.
        EXPECT_EQ(f.view->state.verifyingAttachmentIDs, (std::set<UUID>{first.id, second.id}));
    });
    // The first check runs; nothing is stored until its answer is back on the main thread.
    f.workspace.executor.runUntilIdle();
    EXPECT_EQ(f.view->state.verifyingAttachmentIDs.size(), 2u);
    // Exactly one job is expected: the second check is not queued until the first answer has been
    // handled on the main executor.
    ASSERT_EQ(background.runUntilIdle(), 1u);
    f.workspace.executor.runUntilIdle();
    // The main executor stores the first result, clears that id alone and starts the second check,
    // whose id stays marked with no result yet.
    EXPECT_EQ(f.view->state.verifyingAttachmentIDs, std::set<UUID>{second.id});
    EXPECT_EQ(f.view->state.attachmentVerifications.at(first.id), KORVELManagedAttachmentVerification::verified(2048));
    EXPECT_FALSE(f.view->state.attachmentVerifications.contains(second.id));
    ASSERT_EQ(background.runUntilIdle(), 1u);
    f.workspace.executor.runUntilIdle();
    EXPECT_TRUE(f.view->state.verifyingAttachmentIDs.empty());
    EXPECT_EQ(f.view->state.attachmentVerifications.at(second.id).kind, KORVELManagedAttachmentVerification::Kind::digestMismatch);
    EXPECT_EQ(f.view->state.attachmentVerifications.at(second.id).displayText(), "Managed file no longer matches its recorded SHA-256.");
}
