/*
 * Takes one Session through three messages in a real window, with answers generated in a separate
 * worker process: one with a file that completes, one that is stopped, and one whose worker is
 * frozen and hard-stopped. The test body runs beside the main executor, so it reaches widgets and
 * model through onMain() and lets time pass through pumpUntil(), which also handles the window's
 * events. The messages build on one another: turns 0, 2 and 4 are the user's, and turns 1, 3 and 5
 * are the answers. Wherever a worker is frozen, its id is kept so that TearDown() can resume it.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTest>
#include <QTextEdit>

#include <csignal>
#include <fstream>
#include <set>
#include <string>

#include "Application/Workspace/WorkspaceWindowState.h"
#include "Attachments/AttachmentImportService.h"
#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "KORVELCore/Attachments/KORVELAttachmentIngestion.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Reader/ReaderService.h"
#include "Support/Artifacts.h"
#include "Support/LocalEndToEndFixture.h"
#include "Support/RecordingUserDefaults.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/FileChooser.h"
#include "Views/Workspace/SessionWorkspaceView.h"
#include "Views/Workspace/WorkspaceDetailView.h"

namespace korvel {
namespace {

// Imports as the application's pipeline will for text: each file read, admitted by the textual
// rules and copied to "Sessions/<Session>/Attachments/<id>/" under the storage root. Checking a
// stored copy is the application's own.
class StorageRootTextImportService final : public AttachmentImportService {
public:
    bool isAvailable() const override { return true; }
    // The unnamed parameters are ignored, among them the attachments accepted earlier, so the
    // limits below apply to the files of one call and not to the whole Session.
    Task<KORVELAttachmentImportResult> importFiles(std::vector<std::filesystem::path> files, UUID sessionID,
                                                   std::vector<KORVELAcceptedAttachment>, std::set<KORVELModelInputModality>,
                                                   std::optional<std::string>, bool,
                                                   std::optional<std::filesystem::path> applicationSupportOverride) override {
        std::vector<KORVELAttachmentInput> inputs;
        for (const auto& file : files) {
            // Binary mode keeps the bytes as they are on disk. A file that cannot be opened leaves
            // the data empty and still goes on to admission.
            std::ifstream in(file, std::ios::binary);
            KORVELAttachmentInput input;
            // The id ties an accepted entry back to its bytes further down and names its storage
            // folder, so two files with the same name do not collide.
            input.id = UUID::random();
            input.displayName = file.filename().string();
            input.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            inputs.push_back(std::move(input));
        }
        KORVELAttachmentLimits limits;
        // At most ten files, 1 << 20 = 1,048,576 bytes for one file and 4 << 20 = 4,194,304 bytes
        // together. Four files of full size therefore use up the total, although the count would
        // allow more.
        limits.maximumCount = 10;
        limits.maximumPerFileBytes = 1 << 20;
        limits.maximumAggregateBytes = 4 << 20;
        limits.maximumExtractedCharacters = 1 << 20;
        const KORVELAttachmentAdmission admission =
            KORVELAttachmentIngestion::admit(inputs, limits, KORVELAttachmentTypeRegistry::textualV1());
        KORVELAttachmentImportResult result;
        // Rejected files are only reported back. Nothing is written to storage for them.
        result.rejected = admission.rejected;
        const std::filesystem::path root = KORVELManagedAttachmentStorage::applicationRoot(applicationSupportOverride, true);
        for (const auto& accepted : admission.accepted) {
            // Matched by id and not by position, because a rejected file shifts the positions:
            // with the first of three rejected, accepted entry 0 is input 1. This relies on
            // admission keeping the ids it was given.
            const auto input = std::find_if(inputs.begin(), inputs.end(), [&](const auto& i) { return i.id == accepted.id; });
            KORVELManagedAttachmentStorage::writeManagedCopy(root, sessionID, accepted.id,
                                                             std::filesystem::path(accepted.displayName).filename().string(),
                                                             input->data);
            // Added only after the copy has been written, so an accepted entry in the result has
            // its file in place. If writing throws, the caller gets the exception and no result.
            result.accepted.push_back(accepted);
        }
        co_return result;
    }
    // This check and both removals below go to the application's own service, so the copies
    // written above must follow the folder layout that it expects.
    Task<KORVELManagedAttachmentVerification> verifyManagedCopy(KORVELAttachmentReference reference, UUID sessionID,
                                                               std::optional<std::filesystem::path> override) override {
        return production.verifyManagedCopy(std::move(reference), sessionID, std::move(override));
    }
    void removeManagedSessionCopies(const UUID& sessionID) override { production.removeManagedSessionCopies(sessionID); }
    void removePendingAttachmentCommit(const UUID& attachmentID, const UUID& sessionID,
                                       const std::optional<std::filesystem::path>& override) override {
        production.removePendingAttachmentCommit(attachmentID, sessionID, override);
    }

private:
    StorageRootAttachmentImportService production;
};

// Fills the reader's place in the detail view without playing anything: it reports itself idle,
// has no progress label and ignores the calls it receives.
class SilentReader final : public ReaderService {
public:
    explicit SilentReader(Executor& main) : ReaderService(main, test::readerDoubleDependencies()) {}
    ReaderActivity activity() const override { return ReaderActivity::idle(); }
    void observeMessageUpdate(const std::string&, const std::string&, bool) override {}
    void stop(ReaderPlaybackOutcome) override {}
    void recoverAfterApplicationActivation() override {}
    std::optional<std::string> progressLabel(const std::string&) const override { return std::nullopt; }
    void toggleMessage(const std::string&, const std::string&, bool) override {}
};

// The primary window's detail column in a real window, over Session workers that run the tiny
// model: everything the user does goes through the window's own controls.
class ComposerEndToEndTests : public test::LocalEndToEndFixture {
protected:
    // The window's parts are optional or pointers because openWindow() creates them on the main
    // executor and TearDown() destroys them there, neither of which fits the fixture's own
    // constructor and destructor.
    std::optional<SilentReader> reader;
    std::optional<KORVELAppearanceCoordinator> appearance;
    std::unique_ptr<WorkspaceWindowState> window;
    std::unique_ptr<KORVELThemedRoot> root;
    // Null until openWindow() has run. sessionView() follows it without a check, so helpers that
    // use it must not be called earlier.
    WorkspaceDetailView* detail = nullptr;
    // Processes held with SIGSTOP. They are listed here so that TearDown() finds them even when an
    // assertion ends the test early.
    std::vector<pid_t> stoppedWorkers;

    void configure(WorkspaceModel::Collaborators& c) override {
        // Replaces only the import service; the other collaborators stay as the base fixture
        // prepared them.
        c.attachmentImportService = std::make_shared<StorageRootTextImportService>();
    }

    void TearDown() override {
        // Comes first because a stopped process runs no code and could not answer a request to
        // shut down. For a worker that has already gone, kill() just returns an error, which is
        // ignored.
        for (pid_t worker : stoppedWorkers) ::kill(worker, SIGCONT);
        if (model) {
            onMain([&] {
                // The widgets go before the window state and the reader, since the detail view was
                // built with references to both.
                root.reset();
                window.reset();
                reader.reset();
            });
        }
    }

    void openWindow(const UUID& sessionID) {
        // Widgets may only be touched on the main executor. The reader, appearance and window
        // state are created first because the view and its themed root take references to them.
        onMain([&] {
            reader.emplace(executor);
            appearance.emplace(defaults);
            window = std::make_unique<WorkspaceWindowState>(executor, UUID::random(), sessionID, false);
            detail = new WorkspaceDetailView(*model, *reader, *window, {}, [] {}, {});
            root = std::make_unique<KORVELThemedRoot>(*appearance, true, detail);
            root->resize(1100, 760);
            root->show();
            root->activateWindow();
        });
        // A failed assertion returns from this helper only, so the caller has to look at
        // HasFatalFailure() before it goes on.
        ASSERT_TRUE(onMain([&] { return QTest::qWaitForWindowExposed(root.get(), 20000); }));
        // The window can be exposed before its content is complete, so this waits until both the
        // Session's view and the composer can be found.
        pumpUntil([&] { return sessionView() != nullptr && find<QWidget>("message-composer") != nullptr; }, 60);
    }

    SessionWorkspaceView* sessionView() const { return detail->sessionView(); }
    template <class T>
    T* find(const char* name) const {
        return root->findChild<T*>(QString::fromLatin1(name));
    }
    // Whether a label or button in the window reads `text` exactly.
    bool shows(const QString& text) const {
        for (const QLabel* label : root->findChildren<QLabel*>()) {
            // isVisibleTo() asks whether the widget would be seen if the root were, so the answer
            // does not depend on the root window's own visibility.
            if (label->isVisibleTo(root.get()) && label->text() == text) return true;
        }
        for (const QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
            if (button->isVisibleTo(root.get()) && button->text() == text) return true;
        }
        return false;
    }
    // Whether a visible label in the window holds `text`.
    bool showsContaining(const QString& text) const {
        // Looks at labels only, unlike shows(), which also looks at buttons.
        for (const QLabel* label : root->findChildren<QLabel*>()) {
            if (label->isVisibleTo(root.get()) && label->text().contains(text)) return true;
        }
        return false;
    }
    // The name tells the control's state: "send-message", "stop-generation" or
    // "hard-stop-generation". Null means that this state is not on show, so tests look the control
    // up afresh instead of keeping a pointer across events.
    QAbstractButton* sendControl(const char* identifier) const { return find<QAbstractButton>(identifier); }

    // Runs the model and the window's events, with the model's clock following real time, until
    // `condition` (asked on the main executor) holds; generous, as the machine may be loaded.
    void pumpUntil(const std::function<bool()>& condition, int seconds) {
        // Pending events are handled before the condition is asked, in the same call on the main
        // executor, so the condition sees widgets that have caught up. Nothing is returned, so
        // callers check the outcome themselves afterwards.
        driveInRealTime(
            [&] {
                return onMain([&] {
                    QApplication::processEvents();
                    return condition();
                });
            },
            std::chrono::seconds(seconds));
    }
    void pumpFor(std::chrono::milliseconds span) {
        // The condition is just the clock, so the limit must lie beyond the span: 3500 ms gives
        // 3500 / 1000 = 3, plus 30, so 33 seconds.
        const auto end = std::chrono::steady_clock::now() + span;
        pumpUntil([&] { return std::chrono::steady_clock::now() >= end; }, static_cast<int>(span.count() / 1000) + 30);
    }

    // The id must belong to an existing Session, as the lookup is followed without a check. Use
    // the reference within one onMain() call; the model may change its Sessions between calls.
    const KORVELSession& session(const UUID& id) { return *model->findSession(id); }
    bool requestActive(const UUID& id) { return model->isRequestActive(id); }
    // What a stuck stop looks like from the model, for failure messages.
    std::string stopState(const UUID& id) {
        // The flags are printed as 0 or 1, giving for example "request active 1, stopping 1,
        // resetting 0, hard stop offered 0, turns 6".
        const KORVELSession& s = session(id);
        std::string state = "request active " + std::to_string(requestActive(id)) + ", stopping " +
                            std::to_string(model->stoppingRequestSessionIDs().contains(id)) + ", resetting " +
                            std::to_string(model->resettingSessionWorkerIDs().contains(id)) + ", hard stop offered " +
                            std::to_string(model->hardStopAvailableSessionIDs().contains(id)) + ", turns " +
                            std::to_string(s.turns.size());
        // back() on an empty list is undefined, so the last turn is described only when there is
        // one.
        if (!s.turns.empty()) {
            state += ", last turn state " + std::to_string(static_cast<int>(s.turns.back().state)) + " " +
                     s.turns.back().errorMessage.value_or("");
        }
        return state + ", error " + model->errorMessage().value_or("");
    }

    // Types `text` into the composer and sends it with Ctrl+Return.
    void typeAndSend(const QString& text) {
        // Events are handled between the typing and the shortcut, so the view can take in the text
        // before it is asked to send it. The helper does not wait for the request to start;
        // callers pump for the new turns.
        onMain([&] {
            QWidget* editor = find<QWidget>("message-composer");
            ASSERT_NE(editor, nullptr);
            editor->setFocus();
            QTest::keyClicks(editor, text);
            QApplication::processEvents();
            QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
        });
    }

    void setOutputLimit(std::int64_t tokens) {
        // Writes the preference through the shared defaults, so it has to be called before the
        // message it is meant for. It stays in force until it is set again.
        onMain([&] { defaults->setInteger("advanced.manualMaximumOutputTokens", tokens); });
    }
};

TEST_F(ComposerEndToEndTests, AMessageWithAFileIsSentThenOneIsStoppedAndOneWhoseWorkerHangsIsHardStopped) {
    const std::optional<UUID> created = createTinyModelSession();
    ASSERT_TRUE(created);
    const UUID id = *created;
    openWindow(id);
    // An ASSERT inside openWindow() leaves only that function; without this line the test would go
    // on with no usable window.
    if (HasFatalFailure()) return;

    // Attach a text file with a unique marker through "attach-files" and Qt's own file dialog.
    test::TemporaryFolder files;
    // Random for each run, so finding it in the transmitted text shows that the text came from
    // this file.
    const std::string marker = "marker-" + UUID::random().uuidString();
    const std::filesystem::path notes = files / "notes.txt";
    {
        // The stream lives in its own block, so the file is flushed and closed before the import
        // reads it.
        std::ofstream out(notes);
        out << "The file says " << marker << ".\n";
    }
    onMain([&] {
        // Set before the click, because the click is what opens the dialog. The script uses files
        // and notes by reference, so both must outlive it.
        sessionView()->fileChooser().setScript([&](QFileDialog& dialog) {
            dialog.setOption(QFileDialog::DontUseNativeDialog, true);
            dialog.setDirectory(QString::fromStdString(files.path().string()));
            dialog.selectFile(QString::fromStdString(notes.string()));
            return FileChooser::Outcome{dialog.selectedUrls(), std::nullopt};
        });
        QAbstractButton* attach = find<QAbstractButton>("attach-files");
        ASSERT_NE(attach, nullptr);
        ASSERT_TRUE(attach->isEnabled());
        attach->click();
    });
    // Both parts count: the attachment has to be on show and the import finished, or the message
    // could be sent before the file belongs to it.
    pumpUntil([&] { return shows(QStringLiteral("Added manually")) && !sessionView()->viewModel().state.isImportingAttachments; }, 60);

    // Ctrl+Return sends with an output limit of 8: the user card appears and the turn completes,
    // the file's text transmitted with it.
    setOutputLimit(8);
    typeAndSend(QStringLiteral("Summarize the file"));
    // Waits for the new turns first. Right after the key press no request may be active yet, which
    // would otherwise look like a finished one.
    pumpUntil([&] { return session(id).turns.size() == 2; }, 60);
    // The size is tested again before turns[1] is read, so the index is valid whenever the rest of
    // the condition runs.
    pumpUntil([&] { return session(id).turns.size() == 2 && !requestActive(id) && session(id).turns[1].state != KORVELTurnState::streaming; },
              180);
    onMain([&] {
        const KORVELSession& s = session(id);
        ASSERT_EQ(s.turns.size(), 2u);
        EXPECT_EQ(s.turns[1].state, KORVELTurnState::completed) << s.turns[1].errorMessage.value_or("");
        ASSERT_TRUE(s.turns[1].requestSnapshot || s.turns[0].requestSnapshot);
        // Either turn may carry the snapshot; the answer's is preferred and the user turn's is
        // used when the answer has none.
        const auto& snapshot = s.turns[1].requestSnapshot ? *s.turns[1].requestSnapshot : *s.turns[0].requestSnapshot;
        EXPECT_NE(snapshot.transmittedText.find(marker), std::string::npos);
    });
    pumpUntil([&] { return sendControl("send-message") != nullptr; }, 30);

    // A second message with room to talk grows over several repaints; Stop shows "Stopping…" at
    // once, then "Stopped" with the partial text, then "Send".
    setOutputLimit(4096);
    typeAndSend(QStringLiteral("Tell me a long story"));
    // Distinct lengths of the answer seen between event rounds. Seeing 0, 5, 5, 12 and 20 leaves
    // {5, 12, 20}, which is three steps of growth; 0 is removed because an empty answer shows
    // none.
    std::set<std::size_t> lengths;
    pumpUntil(
        [&] {
            const KORVELSession& s = session(id);
            if (s.turns.size() == 4) lengths.insert(s.turns[3].text.size());
            lengths.erase(0);
            // The second half ends the wait as soon as the generation does, so that a short answer
            // fails at the assertions below with a clear message and not after 180 seconds.
            return lengths.size() >= 3 || (s.turns.size() == 4 && !requestActive(id));
        },
        180);
    ASSERT_GE(lengths.size(), 3u) << "the answer did not grow over three repaints before it ended";
    ASSERT_TRUE(onMain([&] { return requestActive(id); })) << "the generation ended before it could be stopped";
    onMain([&] {
        QApplication::processEvents();
        ASSERT_NE(sendControl("stop-generation"), nullptr);
        test::saveGrab(*root, "composer-e2e-streaming");
        sendControl("stop-generation")->click();
        QApplication::processEvents();
        QAbstractButton* stopping = sendControl("stop-generation");
        ASSERT_NE(stopping, nullptr);
        EXPECT_EQ(stopping->text(), QStringLiteral("Stopping\u2026"));
    });
    // The model, the card and the control can change at different moments, so the wait ends only
    // when all three agree that the stop is complete.
    pumpUntil([&] { return !requestActive(id) && shows(QStringLiteral("Stopped")) && sendControl("send-message") != nullptr; }, 120);
    onMain([&] {
        const KORVELTurn& answer = session(id).turns[3];
        EXPECT_EQ(answer.state, KORVELTurnState::cancelled);
        EXPECT_FALSE(answer.text.empty());
        EXPECT_EQ(sendControl("send-message")->text(), QStringLiteral("Send"));
        test::saveGrab(*root, "composer-e2e-stopped");
    });

    // A third, whose worker stops answering: after three seconds the control offers Hard Stop,
    // which keeps the partial text, says what it does, ends the worker and gives Send back.
    typeAndSend(QStringLiteral("Another long story"));
    pumpUntil(
        [&] {
            const KORVELSession& s = session(id);
            // Some text must have arrived before the worker is frozen, otherwise there would be no
            // partial answer for Hard Stop to keep. The second half again ends the wait early if
            // the request ends by itself.
            return (s.turns.size() == 6 && !s.turns[5].text.empty()) || (s.turns.size() == 6 && !requestActive(id));
        },
        180);
    ASSERT_TRUE(onMain([&] { return requestActive(id); })) << "the generation ended before the worker could be held";
    // The memory sample is used here only for the process id of the worker that serves this
    // Session.
    const auto sample = onMain([&] { return model->runtimeClientFor(id)->workerMemorySample(); });
    ASSERT_TRUE(sample);
    const pid_t worker = static_cast<pid_t>(sample->processID);
    // SIGSTOP cannot be caught or ignored, so the worker falls silent at once while its process
    // still exists, which is how a hang looks to the application.
    ASSERT_EQ(::kill(worker, SIGSTOP), 0);
    stoppedWorkers.push_back(worker);
    const std::string partial = onMain([&] { return session(id).turns[5].text; });
    onMain([&] { sendControl("stop-generation")->click(); });
    // Half a second longer than the three seconds after which Hard Stop is offered. The wait that
    // follows allows for a slow machine.
    pumpFor(std::chrono::milliseconds(3500));
    pumpUntil([&] { return sendControl("hard-stop-generation") != nullptr; }, 60);
    onMain([&] {
        QAbstractButton* hardStop = sendControl("hard-stop-generation");
        ASSERT_NE(hardStop, nullptr) << "no Hard Stop offered: " << stopState(id);
        EXPECT_EQ(hardStop->text(), QStringLiteral("Hard Stop"));
        hardStop->click();
    });
    // The assertion in the lambda above leaves only the lambda, so the test has to stop here if
    // there was no Hard Stop to click.
    if (HasFatalFailure()) return;
    // Built from pointer and length, so the conversion does not depend on a terminating zero.
    const QString notice = QString::fromUtf8(WorkspaceModel::hardStopNoticeMessage.data(),
                                             static_cast<int>(WorkspaceModel::hardStopNoticeMessage.size()));
    // Ends on the notice or on the finished request, whichever comes first. The next wait then
    // insists on the finished request and the Send control.
    pumpUntil([&] { return showsContaining(notice) || (!requestActive(id) && sendControl("send-message") != nullptr); }, 60);
    pumpUntil([&] { return !requestActive(id) && sendControl("send-message") != nullptr; }, 120);
    onMain([&] {
        QApplication::processEvents();
        EXPECT_TRUE(showsContaining(notice));
        EXPECT_EQ(session(id).turns[5].errorMessage.value_or(""), notice.toStdString());
        test::saveGrab(*root, "composer-e2e-hard-stopped");
    });
    // A stopped process still exists, so this shows that Hard Stop ended the worker itself and not
    // just the request.
    EXPECT_FALSE(processRuns(worker));
    onMain([&] {
        const KORVELTurn& answer = session(id).turns[5];
        EXPECT_EQ(answer.errorCode, RuntimeErrorCode::hardStopped);
        // Compares only the beginning, since output that the worker sent before it was frozen may
        // have been added after the partial text was read.
        EXPECT_EQ(answer.text.substr(0, partial.size()), partial);
        EXPECT_FALSE(answer.text.empty());
        EXPECT_EQ(sendControl("send-message")->text(), QStringLiteral("Send"));
    });
    // Runs while the window and the model are still alive, before TearDown() starts to take them
    // apart.
    drivePersistenceToEnd();
}

}  // namespace
}  // namespace korvel
