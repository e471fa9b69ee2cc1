/*
 * Drives a live settings pane over a connection store that writes to a temporary folder and keeps
 * its keys in memory. Tests first save connections into the store, then build the pane with
 * show(), act on it with mouse, keys or menu actions, and call settle() before looking at the
 * result. Widgets are found by object name, mostly with the connection's id at the end, and looked
 * up afresh after each change because rows are rebuilt. Results are checked on both sides: what
 * the pane displays and what the store now holds. Key display depends on window activation, so the
 * tests wait for real focus changes.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <filesystem>
#include <memory>
#include <string>

#include "Foundation/OwningThreadExecutor.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Providers/ProviderCredentialMemoryStore.h"
#include "Providers/StoredProviderConnectionStore.h"
#include "Support/Artifacts.h"
#include "Support/ProviderConnectionDrafts.h"
#include "Views/Providers/ProviderConnectionEditor.h"
#include "Views/Providers/ProviderSettingsView.h"

namespace korvel {
namespace {

using test::draftConnection;
using test::NotifyingPrivateMode;

namespace fs = std::filesystem;

QString q(const std::string& text) { return QString::fromStdString(text); }

// Member order matters here. The store's initializer uses `main`, `file` and `items`, so they must
// be declared above it, and `view` comes last so that it is destroyed before the store it was
// built on.
class ProviderSettingsViewTests : public ::testing::Test {
public:
    test::TemporaryFolder folder;
    fs::path file = folder / "Client" / "Connections.json";
    OwningThreadExecutor main;
    // Shared with the store, so a test can remove a secret behind the store's back and can hand
    // the same secrets to a second store.
    std::shared_ptr<ProviderCredentialMemoryStore> items = std::make_shared<ProviderCredentialMemoryStore>();
    std::unique_ptr<StoredProviderConnectionStore> store = std::make_unique<StoredProviderConnectionStore>(main, file, items);
    std::unique_ptr<ProviderSettingsView> view;

    // Builds the pane on whatever `store` points to at this moment, so a test that replaces the
    // store must do so before calling this. The wait matters because a revealed key is hidden when
    // the window is not active. The check is an EXPECT because gtest's ASSERT macros cannot be
    // used in a function that returns a value.
    ProviderSettingsView& show() {
        view = std::make_unique<ProviderSettingsView>(*store);
        view->resize(720, view->sizeHint().height());
        view->show();
        view->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(view.get()));
        return *view;
    }
    // Lets the observation bridge deliver and deferred deletions run.
    void settle() {
        // Three passes, in this order: the first delivers queued changes, which may schedule old
        // widgets for deletion; the second forces those deletions, which processEvents() alone may
        // leave pending; the third handles whatever the deletions queued.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    template <class T>
    T* find(const std::string& name) const {
        // Several widgets can share a name while an old row waits for deletion, so hidden ones are
        // skipped. isVisibleTo() asks about visibility relative to the pane, which means the
        // answer does not depend on the pane itself being on screen. Returns null when no visible
        // match exists, and tests use that null to prove absence.
        for (T* found : view->findChildren<T*>(q(name))) {
            if (found->isVisibleTo(view.get())) return found;
        }
        return nullptr;
    }
    // Only the connection's id is used, so a copy taken before a later save still finds the
    // current row's button.
    QToolButton* eye(const ProviderConnection& connection) const {
        return find<QToolButton>("client-api-key-toggle-" + connection.id.uuidString());
    }
    QWidget* keyLine(const ProviderConnection& connection) const { return find<QWidget>("client-api-key-line-" + connection.id.uuidString()); }
    // Null means either that the row has no key line or that the line holds no value label, that
    // is, the key is not revealed. Tests that need to tell these apart also check mask() or the
    // eye button.
    QLabel* keyValue(const ProviderConnection& connection) const {
        QWidget* line = keyLine(connection);
        if (line == nullptr) return nullptr;
        for (auto* label : line->findChildren<QLabel*>("client-api-key-value")) return label;
        return nullptr;
    }
    QLabel* mask(const ProviderConnection& connection) const {
        QWidget* line = keyLine(connection);
        if (line == nullptr) return nullptr;
        for (auto* label : line->findChildren<QLabel*>("client-api-key-mask")) return label;
        return nullptr;
    }
    // An empty string stands for both a missing message line and one without text.
    QString messageText() const {
        auto* message = find<QLabel>("client-message-text");
        return message != nullptr ? message->text() : QString();
    }
    // Reads the item data rather than the visible text: "local" for the first choice, then the
    // connection id and model joined by a bar, as in "<id>|m1". Order is kept, so comparisons also
    // check the sequence of options.
    QStringList pickerKeys() const {
        QStringList keys;
        for (int index = 0; index < view->defaultTargetPicker()->count(); ++index) keys << view->defaultTargetPicker()->itemData(index).toString();
        return keys;
    }
};

TEST_F(ProviderSettingsViewTests, AnEmptyStoreShowsTheEmptyStateAndOnlyTheLocalChoice) {
    show();
    EXPECT_EQ(view->objectName(), "client-settings");
    EXPECT_NE(find<QWidget>("client-empty-state"), nullptr);
    ASSERT_NE(find<QPushButton>("client-add-connection"), nullptr);
    EXPECT_TRUE(find<QPushButton>("client-add-connection")->isEnabled());
    EXPECT_EQ(view->defaultTargetPicker()->count(), 1);
    EXPECT_EQ(view->defaultTargetPicker()->itemText(0), "Keep the local-model default");
    EXPECT_EQ(view->defaultTargetPicker()->currentIndex(), 0);
    // These two labels are recognised by their text, so the loop scans every label and the flags
    // accumulate with |=; one match anywhere is enough.
    bool footnote = false, emptyTitle = false;
    for (auto* label : view->findChildren<QLabel*>()) {
        footnote |= label->text() == q(ProviderSettingsPaneState::footnote);
        emptyTitle |= label->text() == "No provider connections";
    }
    EXPECT_TRUE(footnote);
    EXPECT_TRUE(emptyTitle);
    EXPECT_EQ(find<QWidget>("client-message"), nullptr);
    test::saveGrab(*view, "client-settings-empty");

    // Add Connection opens the editor sheet; closing it ends editing.
    QTest::mouseClick(find<QPushButton>("client-add-connection"), Qt::LeftButton);
    // The click has already returned while the sheet is open, so opening it must not block in a
    // modal loop. The pane's state has to agree with the widget: an editing value exists exactly
    // while the sheet does.
    ASSERT_NE(view->editorSheet(), nullptr);
    EXPECT_TRUE(view->state().editing().has_value());
    view->editorSheet()->reject();
    // The sheet is gone only once pending events and deletions have run, so checking right after
    // reject() would be too early.
    settle();
    EXPECT_EQ(view->editorSheet(), nullptr);
    EXPECT_FALSE(view->state().editing().has_value());
}

// Walks one pane through the ways a key becomes visible and hidden again: its own button, another
// row's button, loss of focus, a save, hiding the pane, and a failed read. Each part reveals a key
// first and asserts it is there, so the following null check cannot pass merely because nothing
// was shown.
TEST_F(ProviderSettingsViewTests, TheEyeButtonRevealsOneKeyWhileTheWindowIsActive) {
    const ProviderConnection a = store->save(draftConnection("Alpha"), "sk-alpha-1234567890");
    const ProviderConnection b = store->save(draftConnection("Beta"), "sk-beta-0987654321");
    show();
    ASSERT_NE(eye(a), nullptr);
    EXPECT_EQ(eye(a)->toolTip(), "Show API key");
    EXPECT_EQ(eye(a)->accessibleName(), "Show API key for Alpha");
    ASSERT_NE(mask(a), nullptr);
    // The mask is three characters although Alpha's key has 19, so it does not give away the
    // length.
    EXPECT_EQ(mask(a)->text(), "***");
    EXPECT_EQ(mask(a)->accessibleName(), "API key hidden");

    QTest::mouseClick(eye(a), Qt::LeftButton);
    settle();
    ASSERT_NE(keyValue(a), nullptr);
    EXPECT_EQ(keyValue(a)->text(), "sk-alpha-1234567890");
    EXPECT_EQ(eye(a)->toolTip(), "Hide API key");
    EXPECT_EQ(eye(a)->accessibleName(), "Hide API key for Alpha");
    EXPECT_TRUE(keyValue(a)->textInteractionFlags() & Qt::TextSelectableByMouse);
    // Which of these holds depends on the font the platform resolves, so any one of the three
    // signs of a monospaced font is accepted.
    EXPECT_TRUE(keyValue(a)->font().fixedPitch() || keyValue(a)->font().styleHint() == QFont::Monospace ||
                keyValue(a)->font().family().contains("Mono", Qt::CaseInsensitive));
    // The key is in that label's text only.
    for (QWidget* widget : view->findChildren<QWidget*>()) {
        // The search is for the prefix "sk-alpha" rather than the full key, so a shortened copy of
        // the key would be caught too. The object name in the output tells which widget failed.
        EXPECT_FALSE(widget->toolTip().contains("sk-alpha")) << widget->objectName().toStdString();
        EXPECT_FALSE(widget->accessibleName().contains("sk-alpha")) << widget->objectName().toStdString();
        EXPECT_FALSE(widget->accessibleDescription().contains("sk-alpha")) << widget->objectName().toStdString();
        EXPECT_FALSE(widget->windowTitle().contains("sk-alpha")) << widget->objectName().toStdString();
    }
    // A label without an accessible name of its own reports its text as the name, which would be
    // the key. This check shows that the value label has some other name.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(keyValue(a));
    ASSERT_NE(accessible, nullptr);
    EXPECT_FALSE(accessible->text(QAccessible::Name).contains("sk-alpha"));
    EXPECT_EQ(QApplication::focusWidget(), eye(a));  // the rebuilt row keeps the focus on its button
    test::saveGrab(*view, "client-settings-connections");

    // B's button hides A's key and shows B's.
    QTest::mouseClick(eye(b), Qt::LeftButton);
    settle();
    EXPECT_EQ(keyValue(a), nullptr);
    ASSERT_NE(keyValue(b), nullptr);
    EXPECT_EQ(keyValue(b)->text(), "sk-beta-0987654321");
    QTest::mouseClick(eye(b), Qt::LeftButton);
    settle();
    EXPECT_EQ(keyValue(b), nullptr);

    // Another window taking the focus hides the key; coming back shows the mask.
    QTest::mouseClick(eye(a), Qt::LeftButton);
    settle();
    ASSERT_NE(keyValue(a), nullptr);
    // Stays alive until the end of the test, but the pane is made active again below, and the
    // later steps rely on that.
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    settle();
    EXPECT_EQ(keyValue(a), nullptr);
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    settle();
    EXPECT_EQ(keyValue(a), nullptr);
    // The mask being back proves that the row is still there, so the null value label above means
    // hidden rather than missing.
    EXPECT_EQ(mask(a)->text(), "***");
    EXPECT_EQ(eye(a)->toolTip(), "Show API key");

    // Saving any connection hides it, and so does hiding the pane.
    QTest::mouseClick(eye(a), Qt::LeftButton);
    settle();
    ASSERT_NE(keyValue(a), nullptr);
    // Beta is saved back unchanged with an empty key argument. No content differs, so it is the
    // save itself, of a different connection, that must hide Alpha's key.
    store->save(*store->connection(b.id), "");
    settle();
    EXPECT_EQ(keyValue(a), nullptr);
    QTest::mouseClick(eye(a), Qt::LeftButton);
    settle();
    ASSERT_NE(keyValue(a), nullptr);
    // There is no settle() in between: the pane must react to the hide event itself, since it is
    // visible again before queued events run.
    view->hide();
    view->show();
    settle();
    EXPECT_EQ(keyValue(a), nullptr);

    // A failed read shows under that row only.
    items->items.erase(*b.credentialReference);
    QTest::mouseClick(eye(*store->connection(b.id)), Qt::LeftButton);
    settle();
    EXPECT_NE(keyLine(*store->connection(b.id))->findChild<QLabel*>("client-api-key-failure"), nullptr);
    EXPECT_EQ(keyLine(*store->connection(b.id))->findChild<QLabel*>("client-api-key-failure")->text(),
              "Could not read the saved API key from the keyring.");
    // Alpha's line is checked as well, because a failure held for the whole pane instead of one
    // connection would show up here.
    EXPECT_EQ(keyLine(*store->connection(a.id))->findChild<QLabel*>("client-api-key-failure"), nullptr);
}

TEST_F(ProviderSettingsViewTests, RowsPickerAndMenuActGoThroughTheStore) {
    // The name contains markup on purpose. A label left on automatic format detection would render
    // it in bold and drop the tags; plain text keeps it as typed.
    ProviderConnection html = draftConnection("<b>x</b>");
    html.authentication = ProviderConnection::Authentication::none;
    html = store->save(html, "");
    const ProviderConnection b = store->save(draftConnection("Beta"), "sk-beta");
    show();
    auto* name = find<QLabel>("client-connection-name-" + html.id.uuidString());
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), "<b>x</b>");
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    EXPECT_EQ(find<QLabel>("client-connection-models-" + html.id.uuidString())->text(), "2 models enabled · Available in Sessions");
    EXPECT_EQ(find<QLabel>("client-connection-test-" + html.id.uuidString())->text(), "Model generation not tested for these settings");
    // No authentication and an empty key leave nothing to reveal, so the row has no eye button.
    EXPECT_EQ(eye(html), nullptr);  // "No key saved"

    const QString H = q(html.id.uuidString()), B = q(b.id.uuidString());
    // Two connections with models m1 and m2 each give 1 + 2 × 2 = 5 options. Index 3 is therefore
    // Beta's first model: 0 is local, 1 and 2 belong to the other connection.
    EXPECT_EQ(pickerKeys(), (QStringList{"local", H + "|m1", H + "|m2", B + "|m1", B + "|m2"}));
    EXPECT_EQ(view->defaultTargetPicker()->itemText(3), "Beta · m1");
    // Showing the store's value calls nothing; choosing does.
    view->defaultTargetPicker()->setCurrentIndex(2);
    EXPECT_EQ(store->defaultTarget(), std::nullopt);
    QTest::keyClick(view->defaultTargetPicker(), Qt::Key_Down);
    settle();
    ASSERT_EQ(store->defaultTarget(), (KORVELProviderTarget{b.id, "m1", std::nullopt}));

    // The menu's Disable saves the connection disabled; its key stays; the option goes.
    auto* menuButton = find<QToolButton>("client-connection-menu-" + b.id.uuidString());
    ASSERT_NE(menuButton, nullptr);
    QAction* disable = menuButton->menu()->findChild<QAction*>("client-disable");
    ASSERT_NE(disable, nullptr);
    // The action is triggered directly, so no popup has to be opened and closed.
    disable->trigger();
    settle();
    EXPECT_FALSE(store->connection(b.id)->enabled);
    EXPECT_EQ(store->credential(*store->connection(b.id), ""), "sk-beta");
    EXPECT_EQ(pickerKeys(), (QStringList{"local", H + "|m1", H + "|m2"}));
    // The default now names a disabled connection: no option is selected, and the store keeps it.
    EXPECT_EQ(view->defaultTargetPicker()->currentIndex(), -1);
    EXPECT_EQ(store->defaultTarget(), (KORVELProviderTarget{b.id, "m1", std::nullopt}));
    EXPECT_EQ(find<QLabel>("client-connection-models-" + b.id.uuidString())->text(), "2 models enabled · Disabled");

    // A refused default is the message line and stays after later actions.
    fs::rename(folder / "Client", folder / "real");
    fs::create_directory_symlink(folder / "real", folder / "Client");
    view->defaultTargetPicker()->setCurrentIndex(0);
    // Emitted by hand because setCurrentIndex() does not count as a user choice, and only a choice
    // writes to the store.
    emit view->defaultTargetPicker()->activated(0);
    settle();
    EXPECT_EQ(messageText(), "Provider storage must not be a symbolic link.");
    // fs::remove() deletes the link, not the folder behind it. It has to go first so that the real
    // folder can take its name back, and the delete that follows then works on ordinary storage.
    fs::remove(folder / "Client");
    fs::rename(folder / "real", folder / "Client");
    find<QToolButton>("client-connection-menu-" + html.id.uuidString())->menu()->findChild<QAction*>("client-delete")->trigger();
    settle();
    EXPECT_FALSE(store->connection(html.id).has_value());
    // The delete succeeded, as the line above shows, yet the earlier refusal is still displayed: a
    // later success does not clear it.
    EXPECT_EQ(messageText(), "Provider storage must not be a symbolic link.");
}

TEST_F(ProviderSettingsViewTests, AnUnreadableRegistryShowsItsErrorAndNoAddButton) {
    // A lone opening brace is incomplete JSON. The fixture's own store was created before this
    // file existed, so a new one is built over the same path to meet it.
    test::writeFile(file, "{");
    store = std::make_unique<StoredProviderConnectionStore>(main, file, items);
    show();
    EXPECT_EQ(messageText(), "Saved provider settings could not be read. The existing file is preserved; it will not be overwritten.");
    EXPECT_FALSE(find<QPushButton>("client-add-connection")->isEnabled());
    test::saveGrab(*view, "client-settings-load-error");
}

TEST_F(ProviderSettingsViewTests, EveryControlIsReachedByTab) {
    const ProviderConnection a = store->save(draftConnection("Alpha"), "sk-alpha");
    show();
    find<QPushButton>("client-add-connection")->setFocus(Qt::TabFocusReason);
    QStringList reached;
    // Records the focused widget before each Tab, so the first entry is the add button itself.
    // Eight steps leave room for other stops among the five expected controls, and the checks ask
    // for presence, not order.
    for (int step = 0; step < 8; ++step) {
        reached << QApplication::focusWidget()->objectName();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    const QString A = q(a.id.uuidString());
    EXPECT_TRUE(reached.contains("client-add-connection"));
    EXPECT_TRUE(reached.contains("client-api-key-toggle-" + A));
    EXPECT_TRUE(reached.contains("client-edit-" + A));
    EXPECT_TRUE(reached.contains("client-connection-menu-" + A));
    EXPECT_TRUE(reached.contains("client-default-target"));

    // Space on the eye button reveals; Return on the menu button opens the menu.
    eye(a)->setFocus(Qt::TabFocusReason);
    QTest::keyClick(eye(a), Qt::Key_Space);
    settle();
    ASSERT_NE(keyValue(a), nullptr);
    auto* menuButton = find<QToolButton>("client-connection-menu-" + a.id.uuidString());
    // Queued before the key press because an open popup may run its own event loop, in which case
    // keyClick() returns only after the menu closes. The timer fires inside that loop, confirms
    // the menu is up and closes it.
    QTimer::singleShot(0, [menuButton] {
        EXPECT_TRUE(menuButton->menu()->isVisible());
        menuButton->menu()->close();
    });
    menuButton->setFocus(Qt::TabFocusReason);
    QTest::keyClick(menuButton, Qt::Key_Return);
    settle();
}

}  // namespace
}  // namespace korvel
