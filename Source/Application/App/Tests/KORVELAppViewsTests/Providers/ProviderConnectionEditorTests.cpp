/*
 * Drives the provider connection editor as a user would, finding widgets by object name, clicking
 * and typing, and then comparing the widgets, the editor's model and the connection store. One
 * fixture gives the editor a client that refuses to send, for tests of the form alone; the one
 * derived from it uses the real client against a loopback server. Both share one store, one
 * Private Mode switch and a counter of close calls. The usual order is to open an editor, act, let
 * the event loop settle and look widgets up again, since an action can show, hide or replace them.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "Foundation/OwningThreadExecutor.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELTestSupport/LoopbackHTTPServer.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Providers/PrivateModePreferences.h"
#include "Providers/ProviderCredentialMemoryStore.h"
#include "Providers/StoredProviderConnectionStore.h"
#include "Support/Artifacts.h"
#include "Support/ChatCompletionsStream.h"
#include "Support/MnemonicText.h"
#include "Support/ProviderConnectionDrafts.h"
#include "Views/Providers/ProviderConnectionEditor.h"
#include "Views/Providers/ProviderSettingsView.h"
#include "Views/Shell/QtMainExecutor.h"

namespace korvel {
namespace {

using test::draftConnection;
using test::NotifyingPrivateMode;

using Model = ProviderConnectionEditorModel;

// No client of these tests sends anything.
class SilentClient final : public ProviderHTTPClient {
public:
    // Throws at the call itself, so a request started by mistake cannot look like a provider's
    // answer.
    Task<ProviderGenerationOutcome> generate(ProviderConnection, std::optional<std::string>, std::string, std::string, std::vector<ProviderImagePayload>,
                                             std::int64_t, UUID, std::optional<std::string>, ProviderPrivacyPermit, TextHandler) override {
        throw std::logic_error("not sent");
    }
    void cancel(const UUID&) override {}
};

// Owns everything the editor refers to. Destruction runs backwards through the members, so the
// editor goes before the Private Mode switch, the store, the executor and the folder.
class ProviderConnectionEditorTests : public ::testing::Test {
public:
    test::TemporaryFolder folder;
    OwningThreadExecutor main;
    // Saved keys are held in memory here, so the tests do not touch the system's credential
    // storage.
    std::shared_ptr<ProviderCredentialMemoryStore> items = std::make_shared<ProviderCredentialMemoryStore>();
    std::unique_ptr<StoredProviderConnectionStore> store =
        std::make_unique<StoredProviderConnectionStore>(main, folder / "Client" / "Connections.json", items);
    NotifyingPrivateMode privateMode;
    std::unique_ptr<ProviderConnectionEditor> editor;
    int closes = 0;

    // Builds the editor on the given connection, replacing an earlier one, and returns once it is
    // shown and settled. The window has to be active, or the focus and Tab checks would have no
    // focus widget to work with. The wait uses EXPECT because the fatal ASSERT form cannot be used
    // in a function that returns a value.
    ProviderConnectionEditor& open(ProviderConnection connection) {
        // Closing is only counted. The editor object stays alive after Save or Cancel, so a test
        // can still inspect its fields and model.
        editor = std::make_unique<ProviderConnectionEditor>(main, *store, privateMode, std::move(connection), [this] { ++closes; }, nullptr,
                                                            [] { return std::make_shared<SilentClient>(); });
        editor->show();
        editor->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(editor.get()));
        settle();
        return *editor;
    }
    // The second pass gives work that was queued during the first a chance to run, such as an
    // update that follows from another update.
    void settle() {
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    // Returns the first descendant with this type and name that is not hidden within the editor,
    // or null. A null result therefore means absent, hidden or of another type, which is how the
    // tests state that something is not shown. Where several widgets share a name, such as the
    // capability toggles of the models, the first one found is returned.
    template <class T>
    T* find(const char* name) const {
        for (T* found : editor->findChildren<T*>(QString::fromLatin1(name))) {
            if (found->isVisibleTo(editor.get())) return found;
        }
        return nullptr;
    }
    // Null while a saved key is revealed in its label, and while the authentication needs no key.
    QLineEdit* keyField() const { return find<QLineEdit>("client-api-key"); }
    // Null while the editor has no status to show.
    QLabel* status() const { return find<QLabel>("client-operation-status"); }
    // Whether any widget's tool tip, accessible name or description, or any label, holds `text`.
    bool anywhere(const QString& text) const {
        // Goes through hidden descendants too, and reads tool tips and accessible texts but not
        // QLabel::text(). A key shown in its own label therefore does not count as found.
        for (QWidget* widget : editor->findChildren<QWidget*>()) {
            if (widget->toolTip().contains(text) || widget->accessibleName().contains(text) || widget->accessibleDescription().contains(text)) return true;
        }
        return false;
    }
};

TEST_F(ProviderConnectionEditorTests, ANewConnectionOpensOnTheConnectionTabWithItsDefaults) {
    open(ProviderConnection());
    EXPECT_EQ(editor->size(), QSize(720, 660));
    EXPECT_EQ(find<QLabel>("client-editor-title")->text(), "New connection");
    EXPECT_FALSE(find<QCheckBox>("client-editor-enabled")->isChecked());
    EXPECT_TRUE(find<QPushButton>("client-editor-page-connection")->isChecked());
    EXPECT_EQ(find<QWidget>("client-editor-private-mode"), nullptr);
    EXPECT_EQ(find<QWidget>("client-editor-advanced-fields"), nullptr);
    EXPECT_EQ(find<QLineEdit>("client-base-url")->text(), "https://");
    ASSERT_NE(keyField(), nullptr);
    EXPECT_EQ(keyField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(keyField()->placeholderText(), "Enter API key");
    // testFlags is true only when all three hints are set, so losing one of them fails the check.
    EXPECT_TRUE(keyField()->inputMethodHints().testFlags(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase));
    // With no saved key and nothing typed there is nothing to reveal.
    EXPECT_FALSE(find<QToolButton>("client-editor-api-key-toggle")->isEnabled());
    EXPECT_EQ(status(), nullptr);
    EXPECT_EQ(find<QWidget>("client-stop-test"), nullptr);
    test::saveGrab(*editor, "client-editor-new");

    // The authentication picker decides the key group and the header field.
    auto* authentication = find<QComboBox>("client-authentication");
    ASSERT_EQ(authentication->count(), 3);
    EXPECT_EQ(authentication->itemText(0), "Bearer API key");
    EXPECT_EQ(find<QLineEdit>("client-header-name"), nullptr);
    // setCurrentIndex does not emit activated, which Qt keeps for a choice made by the user, so
    // the test emits it by hand after moving the index.
    authentication->setCurrentIndex(1);
    emit authentication->activated(1);
    settle();
    EXPECT_NE(find<QLineEdit>("client-header-name"), nullptr);
    EXPECT_NE(keyField(), nullptr);
    authentication->setCurrentIndex(2);
    emit authentication->activated(2);
    settle();
    // Without authentication the whole key group goes, not just its field.
    EXPECT_EQ(find<QWidget>("client-api-key-group"), nullptr);
    EXPECT_EQ(editor->model().draft().authentication, ProviderConnection::Authentication::none);

    // The title follows the name; Private Mode shows its notice.
    QTest::keyClicks(find<QLineEdit>("client-connection-name"), " 2");
    // The switch is flipped outside the editor, so the notice and the status below show that the
    // editor listens for the change.
    privateMode.setEnabled(true);
    settle();
    // The typed " 2" lands behind the default name because the cursor stands at the end of the
    // text, giving "New connection 2".
    EXPECT_EQ(find<QLabel>("client-editor-title")->text(), "New connection 2");
    EXPECT_NE(find<QWidget>("client-editor-private-mode"), nullptr);
    ASSERT_NE(status(), nullptr);
    EXPECT_EQ(status()->text(), "Private Mode is on. Provider requests are disabled.");
}

TEST_F(ProviderConnectionEditorTests, ASavedKeyIsRevealedOnlyOnRequestAndNeverOutsideItsLabel) {
    // save returns the connection as stored, and its id is used at the end to look the key up
    // again.
    const ProviderConnection saved = store->save(draftConnection("Work", {{"m1", true}}), "sk-saved-4711");
    open(saved);
    ASSERT_NE(keyField(), nullptr);
    // The field stays empty and only its placeholder tells that a key exists, so the secret is not
    // in a widget before it is asked for.
    EXPECT_EQ(keyField()->placeholderText(), "***");
    EXPECT_EQ(find<QLabel>("client-editor-key-note")->text(), Model::keepSavedKeyNote.data());
    // This pointer is used through tab switches and edits to the end of the test, so the editor
    // has to keep the same toggle rather than build a new one.
    auto* eye = find<QToolButton>("client-editor-api-key-toggle");
    ASSERT_TRUE(eye->isEnabled());
    EXPECT_EQ(eye->toolTip(), "Show API key");

    QTest::mouseClick(eye, Qt::LeftButton);
    settle();
    auto* revealed = find<QLabel>("client-editor-saved-api-key");
    ASSERT_NE(revealed, nullptr);
    EXPECT_EQ(revealed->text(), "sk-saved-4711");
    // The revealed key replaces the input field, so there is no moment with both on show.
    EXPECT_EQ(keyField(), nullptr);
    EXPECT_EQ(find<QLabel>("client-editor-key-note")->text(), Model::revealedKeyNote.data());
    EXPECT_EQ(eye->toolTip(), "Hide API key");
    EXPECT_EQ(eye->accessibleName(), "Hide API key");
    // Tool tips and accessible texts can be shown or read aloud apart from the label, so the key
    // must not be copied into them.
    EXPECT_FALSE(anywhere("sk-saved-4711"));
    test::saveGrab(*editor, "client-editor-saved-key");

    // A tab switch hides it.
    QTest::mouseClick(find<QPushButton>("client-editor-page-models"), Qt::LeftButton);
    QTest::mouseClick(find<QPushButton>("client-editor-page-connection"), Qt::LeftButton);
    settle();
    EXPECT_EQ(find<QLabel>("client-editor-saved-api-key"), nullptr);

    // Another address: the saved key no longer applies.
    QTest::keyClicks(find<QLineEdit>("client-base-url"), "2");
    settle();
    // The typed "2" makes the address differ from the one the key was saved for, so the editor
    // offers an empty field instead of using the key for another server.
    EXPECT_EQ(keyField()->placeholderText(), "Enter API key");
    EXPECT_EQ(find<QLabel>("client-editor-key-note"), nullptr);
    EXPECT_FALSE(eye->isEnabled());
    // Backspace restores the exact address and the saved key is offered again, so the edit had set
    // it aside without deleting it.
    QTest::keyClick(find<QLineEdit>("client-base-url"), Qt::Key_Backspace);
    settle();
    EXPECT_EQ(keyField()->placeholderText(), "***");

    // A typed key shows in clear on request; Cancel stores nothing and empties the fields.
    QTest::keyClicks(keyField(), "sk-typed");
    EXPECT_EQ(editor->model().key(), "sk-typed");
    QTest::mouseClick(eye, Qt::LeftButton);
    settle();
    // Unlike a saved key, a typed one stays in its input field when shown; only the echo mode
    // changes.
    ASSERT_NE(keyField(), nullptr);
    EXPECT_EQ(keyField()->echoMode(), QLineEdit::Normal);
    EXPECT_FALSE(anywhere("sk-typed"));
    QTest::mouseClick(find<QPushButton>("client-editor-cancel"), Qt::LeftButton);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(editor->model().key(), "");
    // Uses findChildren directly rather than find, so that a hidden key field with text left in it
    // would fail too.
    for (QLineEdit* edit : editor->findChildren<QLineEdit*>("client-api-key")) EXPECT_TRUE(edit->text().isEmpty());
    // The store still holds the key from the start of the test, so neither the typed key nor the
    // address edit reached it.
    EXPECT_EQ(store->credential(*store->connection(saved.id), ""), "sk-saved-4711");
}

TEST_F(ProviderConnectionEditorTests, TheOutputLimitFieldRefusesAnythingButDigitsAndSaveSaysSo) {
    open(draftConnection("Work", {{"m1", true}}));
    QTest::mouseClick(find<QToolButton>("client-editor-advanced"), Qt::LeftButton);
    settle();
    ASSERT_NE(find<QWidget>("client-editor-advanced-fields"), nullptr);
    auto* limit = find<QLineEdit>("client-output-token-limit");
    ASSERT_NE(limit, nullptr);
    EXPECT_EQ(limit->placeholderText(), "Provider default");
    // The picker for the limit's field name is there only with a limit in the draft; typing 2048
    // below brings it out.
    EXPECT_EQ(find<QComboBox>("client-output-token-field"), nullptr);
    // keyClicks sends one character at a time, so the model sees "1", "1." and "1.5" in turn.
    QTest::keyClicks(limit, "1.5");
    settle();
    ASSERT_NE(find<QLabel>("client-output-token-limit-error"), nullptr);
    EXPECT_EQ(find<QLabel>("client-output-token-limit-error")->text(), Model::invalidLimitFieldText.data());
    // "1" was a limit; "1." and "1.5" left it.
    EXPECT_EQ(editor->model().draft().maximumOutputTokens, 1);
    // Save has to refuse here. The draft still holds the valid limit 1, and saving that would
    // store a number the user no longer sees in the field.
    QTest::mouseClick(find<QPushButton>("client-save-connection"), Qt::LeftButton);
    settle();
    ASSERT_NE(status(), nullptr);
    EXPECT_EQ(status()->text(), Model::invalidLimitSaveText.data());
    EXPECT_EQ(closes, 0);
    // Scrolls the error into view so that the saved picture shows it.
    find<QScrollArea>("client-editor-content")->ensureWidgetVisible(find<QLabel>("client-output-token-limit-error"));
    test::saveGrab(*editor, "client-editor-invalid-limit");

    limit->clear();
    QTest::keyClicks(limit, "2048");
    settle();
    EXPECT_EQ(find<QLabel>("client-output-token-limit-error"), nullptr);
    ASSERT_NE(find<QComboBox>("client-output-token-field"), nullptr);
    EXPECT_EQ(find<QComboBox>("client-output-token-field")->currentText(), "max_completion_tokens");

    // The timeout reads whole numbers; other text leaves the draft.
    auto* timeout = find<QLineEdit>("client-timeout");
    // Selecting the text first makes the typing replace it; otherwise the characters would be
    // added to the old number.
    timeout->selectAll();
    QTest::keyClicks(timeout, "abc");
    // "a", "ab" and "abc" are all no number, so the draft keeps the timeout of 120 it had before.
    EXPECT_EQ(editor->model().draft().timeoutSeconds, 120);
    timeout->selectAll();
    QTest::keyClicks(timeout, "30");
    EXPECT_EQ(editor->model().draft().timeoutSeconds, 30);

    // A valid draft with a key saves and closes.
    QTest::keyClicks(keyField(), "sk-new");
    // closes is checked without settling, so Save has to store the draft and call back within the
    // click.
    QTest::mouseClick(find<QPushButton>("client-save-connection"), Qt::LeftButton);
    EXPECT_EQ(closes, 1);
    ASSERT_EQ(store->connections().size(), 1u);
    EXPECT_EQ(store->connections()[0].maximumOutputTokens, 2048);
    EXPECT_EQ(store->connections()[0].timeoutSeconds, 30);
}

TEST_F(ProviderConnectionEditorTests, TabGoesThroughEveryControlInOrderAndEscapeCancels) {
    const ProviderConnection saved = store->save(draftConnection("Work", {{"m1", true}}), "sk-1");
    open(saved);
    // The advanced fields take part in the Tab order only while they are unfolded.
    QTest::mouseClick(find<QToolButton>("client-editor-advanced"), Qt::LeftButton);
    settle();
    find<QCheckBox>("client-editor-enabled")->setFocus();
    QStringList visited;
    // Nineteen steps for the nineteen names below. Each step notes the focused widget before
    // pressing Tab, so the first entry is the check box focused above.
    for (int step = 0; step < 19; ++step) {
        visited << QApplication::focusWidget()->objectName();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    // Joined into one string so that a failure prints both orders in full. The picker for the
    // limit's field name is not among them because this draft has no limit.
    EXPECT_EQ(visited.join(QStringLiteral(", ")).toStdString(), QStringList({"client-editor-enabled", "client-editor-page-connection", "client-editor-page-models", "client-editor-page-test",
                                    "client-connection-name", "client-base-url", "client-authentication", "client-api-key",
                                    "client-editor-api-key-toggle", "client-auto-capabilities", "client-discover-capabilities",
                                    "client-test-connection", "client-editor-advanced",
                                    "client-capability-metadata-path", "client-streaming", "client-output-token-limit", "client-timeout",
                                    "client-editor-cancel", "client-save-connection"})
                                                                     .join(QStringLiteral(", "))
                                                                     .toStdString());

    // The space bar works the page buttons and the toggle; Escape is Cancel.
    find<QPushButton>("client-editor-page-models")->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    settle();
    EXPECT_EQ(editor->model().tab(), Model::modelsTab);
    EXPECT_TRUE(find<QPushButton>("client-editor-page-models")->isChecked());
    EXPECT_FALSE(find<QPushButton>("client-editor-page-connection")->isChecked());
    // A second press on the page already shown must not uncheck its button, or no page would be
    // marked as current.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    settle();
    EXPECT_TRUE(find<QPushButton>("client-editor-page-models")->isChecked());
    find<QCheckBox>("client-editor-enabled")->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    // The saved connection was enabled, so one press of the space bar turns the draft off. Escape
    // then drops the draft, and the store still has it enabled.
    EXPECT_FALSE(editor->model().draft().enabled);
    QTest::keyClick(editor.get(), Qt::Key_Escape);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(store->connections()[0].enabled);
}

// An "&" in a button's text is a letter: no button or tab of any page marks a mnemonic, and the
// test button and a model's check box show theirs.
TEST_F(ProviderConnectionEditorTests, AmpersandsInButtonTextsAreShownAsTheyAre) {
    const ProviderConnection saved = store->save(draftConnection("Work", {{"r&d-model", true}}), "sk-1");
    open(saved);
    // Collects the texts of all three pages, because the two texts looked for below need not be on
    // the same page.
    QStringList shown;
    for (const char* page : {"client-editor-page-connection", "client-editor-page-models", "client-editor-page-test"}) {
        SCOPED_TRACE(page);
        QTest::mouseClick(find<QPushButton>(page), Qt::LeftButton);
        settle();
        EXPECT_EQ(test::mnemonicTexts(*editor), std::vector<std::string>{});
        for (const QAbstractButton* button : editor->findChildren<QAbstractButton*>()) {
            // Buttons of the other pages can exist while hidden, so just those on the current page
            // are noted.
            if (button->isVisibleTo(editor.get())) shown << test::shownText(button->text());
        }
    }
    EXPECT_TRUE(shown.contains("Test Connection & Fetch Models")) << shown.join(" | ").toStdString();
    EXPECT_TRUE(shown.contains("r&d-model")) << shown.join(" | ").toStdString();
    QTest::mouseClick(find<QPushButton>("client-editor-page-connection"), Qt::LeftButton);
    settle();
    test::saveGrab(*editor, "client-editor-connection-page");
}

// The editor over the real HTTP client, its operations on the Qt event loop, against a loopback
// OpenAI-compatible server.
class ProviderConnectionEditorLoopbackTests : public ProviderConnectionEditorTests {
public:
    // Members of a derived class are destroyed before those of its base, and the editor belongs to
    // the base. Left to that order it would outlive this loop, which is why the destructor resets
    // it first.
    QtMainExecutor loop;
    test::LoopbackHTTPServer server;

    // The sheet goes before the loop its tasks run on.
    ~ProviderConnectionEditorLoopbackTests() override { editor.reset(); }

    // Differs from open in two ways: the editor's tasks run on the Qt event loop, and no client
    // factory is passed, so the editor makes its own client.
    ProviderConnectionEditor& openLive(ProviderConnection connection) {
        editor = std::make_unique<ProviderConnectionEditor>(loop, *store, privateMode, std::move(connection), [this] { ++closes; });
        editor->show();
        editor->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(editor.get()));
        settle();
        return *editor;
    }
    // Keeps the event loop running while it polls, so requests can progress, and gives up with
    // false after 15 seconds.
    bool waitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, 15000); }

    // A connection without a key, with m1 chosen, opened on the Test tab.
    void openOnTestTab(std::optional<ProviderTestResult> lastTest = std::nullopt) {
        ProviderConnection connection;
        connection.name = "Loop";
        connection.baseURL = server.url("/v1");
        connection.authentication = ProviderConnection::Authentication::none;
        connection.models = {{"m1", true}};
        if (lastTest) {
            // The fingerprint is taken after the address, the authentication and the models are
            // set, so the test result matches the connection it is stored in. Any fingerprint the
            // caller passed is overwritten.
            lastTest->fingerprint = connection.fingerprint();
            connection.lastTest = lastTest;
        }
        openLive(connection);
        QTest::mouseClick(find<QPushButton>("client-editor-page-test"), Qt::LeftButton);
        settle();
    }
    // Returns while the request can still be running, so callers wait for its end or for the
    // server to hold it.
    void startTest() {
        QTest::mouseClick(find<QPushButton>("client-test-model"), Qt::LeftButton);
        settle();
    }
};

TEST_F(ProviderConnectionEditorLoopbackTests, FetchingModelsAndTestingOneGoesThroughTheWidgets) {
    server.route("/v1/models", test::jsonAnswer(R"({"data":[{"id":"m2"},{"id":"m1"}]})"));
    // The reply comes as "REA" and "DY", so "READY" can appear only if the editor joins the
    // pieces.
    server.route(test::chatCompletionsPath, test::events(test::chunkEvent("REA") + test::chunkEvent("DY", "stop") + test::doneEvent()));
    ProviderConnection connection;
    connection.name = "Loop";
    connection.baseURL = server.url("/v1");
    openLive(connection);
    QTest::keyClicks(keyField(), "sk-loop-123");
    QTest::mouseClick(find<QPushButton>("client-test-connection"), Qt::LeftButton);
    // A successful fetch moves to the Models tab by itself, which makes the tab the sign that it
    // has ended. On a timeout the status text is printed to tell why.
    ASSERT_TRUE(waitFor([&] { return editor->model().tab() == Model::modelsTab; })) << editor->model().status();
    settle();
    ASSERT_NE(find<QCheckBox>("client-model-m1"), nullptr);
    ASSERT_NE(find<QCheckBox>("client-model-m2"), nullptr);
    // The server lists m2 first, yet the draft has m1 first, so the fetched models are put in
    // order before they are shown.
    EXPECT_EQ(editor->model().draft().models[0].id, "m1");
    EXPECT_EQ(status()->text().toStdString(), editor->model().discoverySummary());
    EXPECT_FALSE(editor->model().discoverySummary().empty());
    EXPECT_NE(find<QComboBox>("client-image-input-m1"), nullptr);
    QTest::mouseClick(find<QCheckBox>("client-model-m1"), Qt::LeftButton);
    settle();
    // One click turns m1 on, so fetched models arrive switched off and the user chooses which to
    // use.
    EXPECT_TRUE(editor->model().draft().models[0].enabled);
    auto* defaults = find<QComboBox>("client-default-model");
    ASSERT_NE(defaults, nullptr);
    // "None" plus the enabled m1 makes 2; m2 is listed on the page but is not enabled, so it
    // cannot be the default.
    EXPECT_EQ(defaults->count(), 2);
    EXPECT_EQ(defaults->itemText(0), "None");
    EXPECT_EQ(defaults->itemText(1), "m1");
    find<QToolButton>("client-capability-summary-toggle")->click();
    settle();
    test::saveGrab(*editor, "client-editor-models");

    QTest::mouseClick(find<QPushButton>("client-editor-page-test"), Qt::LeftButton);
    settle();
    auto* picker = find<QComboBox>("client-test-model-picker");
    ASSERT_NE(picker, nullptr);
    // The prompt "Choose a model" plus both models makes 3, so a model can be tested without being
    // enabled.
    EXPECT_EQ(picker->count(), 3);
    EXPECT_EQ(picker->itemText(0), "Choose a model");
    EXPECT_EQ(picker->currentText(), "m1");
    QTest::mouseClick(find<QPushButton>("client-test-model"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return editor->model().status() == Model::testPassedText; })) << editor->model().status();
    settle();
    EXPECT_EQ(find<QLabel>("client-test-reply")->text(), "READY");
    EXPECT_EQ(find<QLabel>("client-test-passed-text")->text(), "Text generation passed · streaming passed");
    EXPECT_TRUE(find<QLabel>("client-test-passed-detail")->text().startsWith("m1 · ")) << find<QLabel>("client-test-passed-detail")->text().toStdString();
    EXPECT_TRUE(find<QLabel>("client-test-passed-detail")->text().contains(" seconds · "));
    test::saveGrab(*editor, "client-editor-test-passed");

    // A copy of what the server received, so the reference taken to its last entry stays valid.
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    const test::LoopbackRequest& chat = requests.back();
    EXPECT_EQ(chat.path, test::chatCompletionsPath);
    // The key was typed but not saved, so the test request takes it from the editor's field.
    EXPECT_EQ(chat.header("Authorization"), "Bearer sk-loop-123");
    const JSON body = readJSON(chat.body);
    EXPECT_EQ(body["messages"][0]["content"], "Reply with the word READY.");
    EXPECT_EQ(body["model"], "m1");
    // No limit was typed in this test, so the 16 comes from the test request itself, which needs
    // room for just one word.
    EXPECT_EQ(body["max_completion_tokens"], 16);

    QTest::mouseClick(find<QPushButton>("client-save-connection"), Qt::LeftButton);
    EXPECT_EQ(closes, 1);
    ASSERT_EQ(store->connections().size(), 1u);
    // Saving keeps the test result with the connection, and the settings row below is built from
    // it.
    ASSERT_TRUE(store->connections()[0].lastTest);
    EXPECT_EQ(store->connections()[0].lastTest->modelID, "m1");

    // A second view on the same store, to show that the result can be read outside the editor.
    ProviderSettingsView pane(*store);
    pane.show();
    settle();
    // Row names contain the connection's id, which the store knows after saving.
    const QString rowName = QString::fromStdString("client-connection-test-" + store->connections()[0].id.uuidString());
    auto* row = pane.findChild<QLabel*>(rowName);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->text().startsWith("m1: text and streaming tested ")) << row->text().toStdString();
}

// A server that answers the test with one JSON document instead of a stream passes too, and
// says so.
TEST_F(ProviderConnectionEditorLoopbackTests, AJSONAnswerPassesAsNonStreaming) {
    server.route(test::chatCompletionsPath, test::jsonAnswer(test::answerDocument({{"role", "assistant"}, {"content", "READY"}})));
    openOnTestTab();
    startTest();
    // Waits for the end of the work rather than for a success text, so a failed test is reported
    // by the status check below instead of by a timeout.
    ASSERT_TRUE(waitFor([&] { return !editor->model().busy(); }));
    settle();
    EXPECT_EQ(status()->text().toStdString(), Model::testPassedText);
    EXPECT_EQ(find<QLabel>("client-test-reply")->text(), "READY");
    EXPECT_EQ(find<QLabel>("client-test-passed-text")->text(), "Text generation passed · non-streaming JSON");
    ASSERT_TRUE(editor->model().draft().lastTest);
    // The saved result records how the reply came, so a later view does not claim that streaming
    // was tested.
    EXPECT_FALSE(editor->model().draft().lastTest->streaming);
}

// What a reply or a broken connection shows once the test ends.
TEST_F(ProviderConnectionEditorLoopbackTests, ALongReplyIsCutAndABrokenConnectionShowsTheGenericSentence) {
    std::string stream;
    std::string thousand;
    // Three bytes that are shown as one character: the letter e followed by a combining acute
    // accent.
    for (int i = 0; i < 1000; ++i) thousand += "e\xCC\x81";  // one cluster of two code points
    // Five events of 1000 clusters give 5000 clusters in 10000 code points and 15000 bytes. A
    // limit counted in bytes or code points would cut at another place and fail the cluster count
    // below.
    for (int i = 0; i < 5; ++i) stream += test::chunkEvent(thousand);
    stream += test::chunkEvent(std::nullopt, "stop") + test::doneEvent();
    test::LoopbackResponse reset = test::events(test::chunkEvent("RE") + test::doneEvent());
    reset.dropAfter = 10;

    struct Case {
        const char* name;
        test::LoopbackResponse response;
        std::string status;
        // How many clusters of the reply should be on show: the model's limit for the long reply,
        // none for the broken connection.
        std::size_t replyGraphemes;
    };
    const std::vector<Case> cases = {
        {"5000 clusters", test::events(stream), std::string(Model::testPassedText), Model::longestReplyGraphemes},
        {"reset", reset, std::string(Model::genericFailureText), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the answer for this case on the one server that all cases share.
        server.route(test::chatCompletionsPath, c.response);
        openOnTestTab();
        startTest();
        ASSERT_TRUE(waitFor([&] { return !editor->model().busy(); }));
        settle();
        EXPECT_EQ(status()->text().toStdString(), c.status);
        // The reply label can be missing when nothing arrived, and that counts as an empty reply
        // of zero clusters.
        const std::string shown = find<QLabel>("client-test-reply") ? find<QLabel>("client-test-reply")->text().toStdString() : std::string();
        EXPECT_EQ(unicode::graphemeCount(shown), c.replyGraphemes);
        // The cut is made in the model, so the label and the model agree on the shortened text.
        EXPECT_EQ(shown, editor->model().testReply());
        editor.reset();
    }
}

// Private Mode, a settings edit and Stop each void the running request at once: the server sees
// its connection go and whatever comes later never lands.
TEST_F(ProviderConnectionEditorLoopbackTests, WorkVoidedMidRequestEndsAtOnceAndItsLateOutcomeNeverLands) {
    const std::string first = test::chunkEvent("REA");
    test::LoopbackResponse held = test::events(first + test::chunkEvent("DY", "stop") + test::doneEvent());
    // Holding at the length of the first event lets "REA" through whole and keeps "DY" and the end
    // back, so the request is stopped in the middle of a reply.
    held.holdAt = first.size();
    server.route(test::chatCompletionsPath, held);

    // Private Mode switched on while the reply streams.
    openOnTestTab();
    startTest();
    // Without this wait the switch could come before the request had reached the server, and a
    // stream in progress would not be tested.
    ASSERT_TRUE(server.waitUntilHeld(test::chatCompletionsPath));
    privateMode.setEnabled(true);
    settle();
    EXPECT_EQ(status()->text(), "Private Mode is on. Provider requests are disabled.");
    EXPECT_FALSE(editor->model().busy());
    // Stopping must also close the connection, not just ignore its answer. peerCloses counts over
    // the whole test, so the next part expects 2.
    EXPECT_TRUE(waitFor([&] { return server.peerCloses() == 1; }));
    // The checks after this are that nothing happens, so a late outcome needs some time in which
    // it could arrive.
    QTest::qWait(200);
    EXPECT_EQ(status()->text(), "Private Mode is on. Provider requests are disabled.");
    EXPECT_FALSE(editor->model().draft().lastTest);
    editor.reset();
    // Switched off again while no editor is open, so the next one starts without the notice.
    privateMode.setEnabled(false);

    // An address edit while the reply streams clears the saved test; the late result is dropped.
    openOnTestTab(ProviderTestResult{{}, "m1", Date::now(), 1.0, true});
    // The old result is still there after opening because its fingerprint matches the connection.
    // This has to hold first, or its absence later would prove nothing.
    ASSERT_TRUE(editor->model().draft().lastTest);
    startTest();
    ASSERT_TRUE(server.waitUntilHeld(test::chatCompletionsPath));
    QTest::mouseClick(find<QPushButton>("client-editor-page-connection"), Qt::LeftButton);
    settle();
    QTest::keyClicks(find<QLineEdit>("client-base-url"), "x");
    settle();
    // The old result belonged to the address before the "x" was typed, so it goes at the edit and
    // does not wait for the running request.
    EXPECT_FALSE(editor->model().draft().lastTest);
    EXPECT_FALSE(editor->model().busy());
    EXPECT_TRUE(waitFor([&] { return server.peerCloses() == 2; }));
    // Lets the server go on with the rest of the reply, which must no longer change the draft or
    // report a pass.
    server.release(test::chatCompletionsPath);
    QTest::qWait(200);
    EXPECT_FALSE(editor->model().draft().lastTest);
    EXPECT_NE(editor->model().status(), Model::testPassedText);
    editor.reset();

    // A held discovery shows its progress; Stop ends it at once and nothing merges.
    test::LoopbackResponse models = test::jsonAnswer(R"({"data":[{"id":"m2"}]})");
    // Even the head of the response is held back, so the request is running with nothing received
    // and the progress text stays up.
    models.holdHead = true;
    server.route("/v1/models", models);
    // Used for its ready connection without a key; the test then goes to the Connection tab, where
    // the fetch button is.
    openOnTestTab();
    QTest::mouseClick(find<QPushButton>("client-editor-page-connection"), Qt::LeftButton);
    settle();
    QTest::mouseClick(find<QPushButton>("client-test-connection"), Qt::LeftButton);
    settle();
    ASSERT_NE(status(), nullptr);
    EXPECT_EQ(status()->text().toStdString(), Model::retrievingText);
    ASSERT_TRUE(server.waitUntilHeld("/v1/models"));
    auto* stop = find<QAbstractButton>("client-stop-test");
    ASSERT_NE(stop, nullptr);
    QTest::mouseClick(stop, Qt::LeftButton);
    settle();
    EXPECT_EQ(status()->text().toStdString(), Model::stoppedText);
    EXPECT_FALSE(editor->model().busy());
    server.release("/v1/models");
    QTest::qWait(200);
    // The draft still has its single model m1. Had the late answer been merged, m2 would make it
    // two.
    EXPECT_EQ(editor->model().draft().models.size(), 1u);
    EXPECT_FALSE(editor->model().draft().modelsFetchedAt);
    // A fetch that succeeds changes to the Models tab, so staying here shows that the late answer
    // was not taken as a success.
    EXPECT_EQ(editor->model().tab(), Model::connectionTab);
    EXPECT_EQ(status()->text().toStdString(), Model::stoppedText);
}

TEST_F(ProviderConnectionEditorTests, TheModelsAndTestTabsListTheDraftsModelsAndTabReachesEachControl) {
    ProviderConnection connection = draftConnection("Work", {{"m1", true}});
    // With no authentication the editor needs no key, so the model list can be tested alone.
    connection.authentication = ProviderConnection::Authentication::none;
    connection.models = {{"m1", true}, {"m2", false}};
    // Marks m2 as not listed, and the Tab order below shows that such a model still has all its
    // controls.
    connection.models[1].listed = false;
    open(connection);
    QTest::mouseClick(find<QPushButton>("client-editor-page-models"), Qt::LeftButton);
    settle();
    // The id looks like markup on purpose: it has to be shown letter for letter and serve
    // unchanged in object names.
    QTest::keyClicks(find<QLineEdit>("client-manual-model"), "<b>m</b>");
    QTest::mouseClick(find<QPushButton>("client-add-model"), Qt::LeftButton);
    settle();
    auto* added = find<QCheckBox>("client-model-<b>m</b>");
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->text(), "<b>m</b>");
    EXPECT_TRUE(find<QLineEdit>("client-manual-model")->text().isEmpty());
    // A model added by hand becomes the one to test, so the user can go straight to the Test tab.
    EXPECT_EQ(editor->model().selectedTestModel(), "<b>m</b>");

    find<QLineEdit>("client-manual-model")->setFocus();
    QStringList visited;
    // Seventeen steps: four controls above the list, four for each of the three models, and the
    // default picker, so 4 + 12 + 1.
    for (int step = 0; step < 17; ++step) {
        visited << QApplication::focusWidget()->objectName();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    EXPECT_EQ(visited.join(", ").toStdString(),
              QStringList({"client-manual-model", "client-add-model", "client-refresh-models", "client-models-discover-capabilities", "client-model-m1",
                           "client-favourite-m1", "client-image-input-m1", "client-capability-summary-toggle", "client-model-m2", "client-favourite-m2",
                           "client-image-input-m2", "client-capability-summary-toggle", "client-model-<b>m</b>", "client-favourite-<b>m</b>",
                           "client-image-input-<b>m</b>", "client-capability-summary-toggle", "client-default-model"})
                  .join(", ")
                  .toStdString());

    // The image picker stores the choice; automatic stores none.
    auto* image = find<QComboBox>("client-image-input-m2");
    // Index 2 is the entry that switches image input off for this model. As with the other
    // pickers, activated has to be emitted by hand.
    image->setCurrentIndex(2);
    emit image->activated(2);
    settle();
    EXPECT_EQ(editor->model().draft().models[1].imageInputMode, ProviderImageInputMode::disabled);
    find<QToolButton>("client-capability-summary-toggle")->click();
    settle();
    test::saveGrab(*editor, "client-capability-summary");

    QTest::mouseClick(find<QPushButton>("client-editor-page-test"), Qt::LeftButton);
    settle();
    auto* picker = find<QComboBox>("client-test-model-picker");
    // The prompt plus m1, m2 and the added model makes 4, so models that are off or not listed are
    // offered too.
    EXPECT_EQ(picker->count(), 4);
    picker->setFocus();
    QTest::keyClick(picker, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "client-test-model");
    // Clears the choice in the model rather than through the picker, so the button has to follow
    // the model's value. With no model chosen there is nothing to send.
    editor->model().selectedTestModel.set("");
    settle();
    EXPECT_FALSE(find<QPushButton>("client-test-model")->isEnabled());
}
}  // namespace
}  // namespace korvel
