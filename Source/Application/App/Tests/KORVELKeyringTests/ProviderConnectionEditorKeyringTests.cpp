/*
 * Types an API key into the real editor sheet and then looks for it everywhere it must not be:
 * other widgets, files on disk, log lines and Qt messages. One test walks through a refused save,
 * a successful save, a cancel and a reopening, with a real ProviderKeychain behind the store. The
 * log sink and the Qt message handler collect from before the application exists until the end,
 * and their lists are examined only after both are taken out again.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Foundation/OwningThreadExecutor.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELPlatform/Logger.h"
#include "KORVELTestSupport/ScopedEnvironment.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Providers/PrivateModePreferences.h"
#include "Providers/ProviderKeychain.h"
#include "Providers/StoredProviderConnectionStore.h"
#include "Views/Providers/ProviderConnectionEditor.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

const std::string service = "app.korvel.KORVELKeyringTests.provider-credentials";

// Answers off whatever is set, so private mode plays no part in what the editor does.
class OffPrivateMode final : public PrivateModePreferences {
public:
    bool isEnabled() const override { return false; }
    void setEnabled(bool) override {}
};

// Every file under `root` that holds `bytes`, the keyring's own encrypted files aside.
std::vector<fs::path> filesHolding(const fs::path& root, const std::string& bytes) {
    std::vector<fs::path> found;
    // The iterator's constructor throws on a missing folder, and a folder that was never created
    // holds no key.
    if (!fs::exists(root)) return found;
    for (auto entry = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied); entry != fs::recursive_directory_iterator();
         ++entry) {
        if (entry->is_directory() && entry->path().filename() == "keyrings") {
            // Must be called before the iterator advances, as it cancels the descent that
            // `++entry` would make. A folder named "keyrings" is left out at any depth.
            entry.disable_recursion_pending();
            continue;
        }
        // A plain search of the raw bytes, so it finds a key inside JSON or a binary file alike,
        // but not one that was encoded or encrypted.
        if (entry->is_regular_file() && test::readFile(entry->path()).find(bytes) != std::string::npos) found.push_back(entry->path());
    }
    return found;
}

// Whether any widget of the sheet shows `text` anywhere but a key field's own text.
bool shownOutsideTheKeyField(QWidget& sheet, const QString& text) {
    for (QWidget* widget : sheet.findChildren<QWidget*>()) {
        for (const QString& property : {widget->toolTip(), widget->accessibleName(), widget->accessibleDescription(), widget->statusTip(),
                                        widget->whatsThis(), widget->windowTitle()}) {
            if (property.contains(text)) return true;
        }
        if (auto* label = qobject_cast<QLabel*>(widget); label != nullptr && label->text().contains(text)) return true;
        // Only the text of the key field is exempt, since the typed key has to be there; its
        // tooltip and accessible texts were already checked above.
        if (auto* edit = qobject_cast<QLineEdit*>(widget);
            edit != nullptr && edit->objectName() != QLatin1String("client-api-key") && edit->text().contains(text)) {
            return true;
        }
    }
    return false;
}

// Qt takes a plain function pointer as message handler, which cannot capture, so the list is
// global. The lock is needed because Qt may call the handler from any thread.
std::mutex messagesMutex;
std::vector<std::string> qtMessages;

void captureQtMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    const std::lock_guard lock(messagesMutex);
    qtMessages.push_back(message.toStdString());
}

TEST(ProviderConnectionEditorKeyringTests, ATypedKeyGoesOnlyIntoTheKeyringAndOnlyOnSave) {
    test::TemporaryFolder folder;
    const test::ScopedEnvironment root("KORVEL_STORAGE_ROOT", (folder / "Root").c_str());
    const test::ScopedEnvironment config("XDG_CONFIG_HOME", (folder / "Config").c_str());
    // QApplication picks its platform plugin when constructed, so this has to be set before it;
    // "offscreen" lets the sheet run without a display.
    const test::ScopedEnvironment platform("QT_QPA_PLATFORM", "offscreen");
    fs::create_directories(folder / "Config");
    std::mutex mutex;
    std::vector<std::string> logged;
    // The sink refers to `mutex` and `logged` on this stack frame, so it must be replaced before
    // the test returns.
    Logger::setSinkForTesting([&](Logger::Level, std::string_view, std::string_view, std::string_view message) {
        const std::lock_guard lock(mutex);
        logged.emplace_back(message);
    });
    // Installed ahead of QApplication, so that messages from its start-up are collected too.
    const QtMessageHandler previous = qInstallMessageHandler(captureQtMessage);
    int argc = 1;
    char name[] = "ProviderConnectionEditorKeyringTests";
    // QApplication keeps references to `argc` and `argv`, so both must outlive it.
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);

    // Two different texts, so that a hit tells whether the saved or the cancelled key leaked.
    const std::string secret = "sk-editor-7c1e55b2a9";
    const std::string cancelled = "sk-cancelled-40d2e8";
    OwningThreadExecutor main;
    OffPrivateMode privateMode;
    auto keychain = std::make_shared<ProviderKeychain>(service);
    StoredProviderConnectionStore store(main, KORVELStoragePaths::root() / "Client" / "Connections.json", keychain);
    // Counts over all sheets: 1 after the successful save, 2 after the cancel.
    int closes = 0;
    const auto open = [&](ProviderConnection connection) {
        auto sheet = std::make_unique<ProviderConnectionEditor>(main, store, privateMode, std::move(connection), [&] { ++closes; });
        sheet->show();
        QCoreApplication::processEvents();
        return sheet;
    };
    const auto keyField = [](ProviderConnectionEditor& sheet) {
        // More than one field can carry this object name, so the one visible within the sheet is
        // taken; null means that none is shown.
        for (auto* edit : sheet.findChildren<QLineEdit*>(QStringLiteral("client-api-key"))) {
            if (edit->isVisibleTo(&sheet)) return edit;
        }
        return static_cast<QLineEdit*>(nullptr);
    };
    const auto click = [](ProviderConnectionEditor& sheet, const char* button) {
        QTest::mouseClick(sheet.findChild<QPushButton*>(QString::fromLatin1(button)), Qt::LeftButton);
        QCoreApplication::processEvents();
    };

    ProviderConnection connection;
    connection.name = "Work";
    connection.baseURL = "https://api.example.com/v1";
    connection.enabled = true;
    // The only model starts disabled, which makes the first save fail.
    connection.models = {{"m", false}};
    auto sheet = open(connection);
    QTest::keyClicks(keyField(*sheet), QString::fromStdString(secret));
    QCoreApplication::processEvents();
    EXPECT_FALSE(shownOutsideTheKeyField(*sheet, QString::fromStdString(secret)));
    // A failed save writes the key nowhere and keeps it in the field.
    click(*sheet, "client-save-connection");
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(store.connections().empty());
    EXPECT_EQ(keyField(*sheet)->text().toStdString(), secret);
    // Enabling the model is the one change between the refused save and the accepted one; the key
    // is not typed again, so it must have survived in the field.
    sheet->model().editDraft([](ProviderConnection& c) { c.models[0].enabled = true; });
    click(*sheet, "client-save-connection");
    EXPECT_EQ(closes, 1);
    ASSERT_EQ(store.connections().size(), 1u);
    const ProviderConnection saved = store.connections()[0];
    EXPECT_EQ(store.credential(saved, ""), secret);
    // After a save the field may be gone or hidden, but if it is still shown it must be empty.
    EXPECT_TRUE(keyField(*sheet) == nullptr || keyField(*sheet)->text().isEmpty());
    sheet.reset();

    // Cancel stores nothing; a reopened sheet starts with an empty key field.
    auto other = open(saved);
    EXPECT_TRUE(keyField(*other)->text().isEmpty());
    QTest::keyClicks(keyField(*other), QString::fromStdString(cancelled));
    click(*other, "client-editor-cancel");
    EXPECT_EQ(closes, 2);
    other.reset();
    auto reopened = open(*store.connection(saved.id));
    EXPECT_TRUE(keyField(*reopened)->text().isEmpty());
    // The key typed before the cancel must not have replaced the saved one.
    EXPECT_EQ(store.credential(*store.connection(saved.id), ""), secret);
    reopened.reset();

    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    // The search runs while the credential is still stored, so a copy that deleting the connection
    // would remove is found as well.
    for (const std::string& bytes : {secret, cancelled}) {
        EXPECT_TRUE(filesHolding(home, bytes).empty()) << bytes;
        EXPECT_TRUE(filesHolding(folder / "Root", bytes).empty()) << bytes;
        EXPECT_TRUE(filesHolding(folder / "Config", bytes).empty()) << bytes;
    }
    store.deleteConnection(saved.id);
    // Both collectors are taken out before their lists are read, which is why the loops below take
    // no lock.
    Logger::setSinkForTesting({});
    qInstallMessageHandler(previous);
    for (const std::string& line : logged) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        EXPECT_EQ(line.find(cancelled), std::string::npos) << line;
    }
    for (const std::string& line : qtMessages) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        EXPECT_EQ(line.find(cancelled), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace korvel
