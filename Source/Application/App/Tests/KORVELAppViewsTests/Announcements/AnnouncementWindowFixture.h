/*
 * Supplies the scripted coordinator, window and sample data for tests of the announcements window.
 * Views call the WindowCoordinator, which logs the calls and applies them to the observable
 * history, so the window reacts as it would to real changes. Tests set the feed with publish(),
 * build the window with open(), and act on it with select(), which needs an open window. Work
 * finishes through the event loop, so open() and select() both end with settleWindow(), and a test
 * that clicks by itself has to call it too.
 */
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QTest>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Announcements/KORVELAnnouncementCoordinator.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Views/Announcements/KORVELAnnouncementsView.h"
#include "Views/Announcements/Shared/AnnouncementHistoryListView.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/QtMainExecutor.h"

namespace korvel::test {

// The announcements coordinator as the window sees it: a feed and history the test sets, and the
// calls the views make, noted in order and applied to the history as the real one would. Media
// requests answer with `mediaFiles` (by feed path) and fail for any other path. Its checks and
// loads are only counted.
class WindowCoordinator final : public KORVELAnnouncementCoordinator {
public:
    using KORVELAnnouncementCoordinator::KORVELAnnouncementCoordinator;
    // Each entry is the method name, a space and the storage key or media path; the two setters
    // add " true" or " false".
    std::vector<std::string> calls;
    std::map<std::string, std::filesystem::path> mediaFiles;
    int loads = 0;
    int checks = 0;

    Task<bool> ensureLoaded() override {
        ++loads;
        co_return true;
    }
    // Answers that nothing changed, so a check made by the window never disturbs the published
    // feed.
    Task<CheckOutcome> checkNow() override {
        ++checks;
        co_return CheckOutcome::notModified();
    }
    void markShown(const AnnouncementIdentity& identity) override {
        calls.push_back("markShown " + identity.storageKey());
        history.modify([&](AnnouncementHistory& h) { h.markShown(identity, Date::now()); });
    }
    void setRead(const AnnouncementIdentity& identity, bool read) override {
        calls.push_back("setRead " + identity.storageKey() + (read ? " true" : " false"));
        history.modify([&](AnnouncementHistory& h) { h.setRead(identity, read, Date::now()); });
    }
    void setSuppressed(const AnnouncementIdentity& identity, bool suppressed) override {
        calls.push_back("setSuppressed " + identity.storageKey() + (suppressed ? " true" : " false"));
        history.modify([&](AnnouncementHistory& h) { h.setSuppressed(identity, suppressed, Date::now()); });
    }
    Task<std::filesystem::path> mediaURL(AnnouncementMedia media) override {
        // Logged before the lookup, so a request that fails is still seen by the test.
        calls.push_back("mediaURL " + media.path);
        const auto found = mediaFiles.find(media.path);
        if (found == mediaFiles.end()) throw AnnouncementClientError::invalidResponse();
        co_return found->second;
    }

    // The feed of `items`, each received (so with a record).
    void publish(const std::vector<AnnouncementItem>& items) {
        AnnouncementManifest feed;
        // Revisions start at 1 and rise by one with each publish, so a second feed has revision 2
        // and counts as newer.
        feed.feedRevision = manifest() ? manifest()->feedRevision + 1 : 1;
        feed.generatedAt = Date::now();
        feed.items = items;
        // The history is reconciled before the manifest is set, so whoever observes the new feed
        // already finds a record for each item.
        history.modify([&](AnnouncementHistory& h) { h.reconcile(feed, Date::now()); });
        manifest.set(std::move(feed));
    }
};

// Takes at least 80 ms: eight rounds of handling events and waiting 10 ms. Several rounds are
// needed because work done in one can queue more for the next.
inline void settleWindow() {
    for (int i = 0; i < 8; ++i) {
        QApplication::processEvents();
        QTest::qWait(10);
    }
}

// An announcement "<id>" at revision 1, published an hour ago, for every audience.
inline AnnouncementItem windowItem(const std::string& id, const std::string& title) {
    AnnouncementItem item;
    item.identity = {id, 1};
    item.publishedAt = Date::now().addingSeconds(-3600);
    item.title = title;
    item.message = "What changed in " + title + ", in a few plain sentences for the window.";
    return item;
}

// The window's view over the scripted coordinator, inside a themed root at the window's size.
struct AnnouncementWindowFixture {
    QtMainExecutor executor;
    TemporaryFolder folder;
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    KORVELAppearanceCoordinator appearance{defaults};
    std::unique_ptr<WindowCoordinator> coordinator;
    KORVELAnnouncementWindowActivity activity{executor};
    std::unique_ptr<KORVELThemedRoot> root;
    // Null until open(), which replaces it on every call, so a pointer kept from an earlier window
    // must not be used.
    KORVELAnnouncementsView* view = nullptr;
    int closes = 0;

    AnnouncementWindowFixture() {
        KORVELAnnouncementCoordinator::Configuration configuration;
        // Consent is given and no other flow is active, so neither condition holds announcements
        // back.
        configuration.environment.consentRecorded = [] { return true; };
        configuration.environment.higherPriorityFlowActive = [] { return false; };
        configuration.defaults = defaults;
        // Storage lies in the temporary folder, so tests do not share history with each other or
        // touch the user's.
        configuration.storageDirectory = folder / "Announcements";
        configuration.endpoint = AnnouncementFeedEndpoint{"https://feed.example"};
        configuration.audience = {*AppVersion::parse("2.0"), "linux", "live"};
        configuration.bundleIdentifier = "app.korvel.Tessary";
        coordinator = std::make_unique<WindowCoordinator>(executor, std::move(configuration));
        activity.isVisible.set(true);
    }
    ~AnnouncementWindowFixture() {
        // The window goes first and the loop then runs while coordinator and executor still exist,
        // so work the views left queued can finish.
        root.reset();
        settleWindow();
    }

    void open(KORVELAnnouncementsMode mode, bool withActivity = true) {
        // Drops the old window before a new view is made, so two never watch the same coordinator.
        root.reset();
        // The close callback captures this, so the fixture must stay where it was created.
        view = new KORVELAnnouncementsView(*coordinator, appearance, std::move(mode), [this] { ++closes; }, withActivity ? &activity : nullptr);
        root = std::make_unique<KORVELThemedRoot>(appearance, true, view);
        root->resize(1040, 780);
        root->show();
        settleWindow();
    }

    // Clicks the history row of `id`.
    void select(const std::string& id) {
        QListView* list = view->historyList()->list();
        for (int row = 0; row < list->model()->rowCount(); ++row) {
            // Relies on shownRows() having the same order and length as the list's model.
            if (view->historyList()->shownRows()[static_cast<std::size_t>(row)].id() != id) continue;
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(row, 0)).center());
            settleWindow();
            return;
        }
        // Marks the test as failed but does not stop it; the caller carries on with the old
        // selection.
        ADD_FAILURE() << "no row " << id;
    }
};

// A picture of `size` as PNG bytes, with something on it to look at.
inline std::string picturePNG(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, size.width(), size.height());
    gradient.setColorAt(0, QColor(0x1F, 0x4E, 0x8C));
    gradient.setColorAt(1, QColor(0xE0, 0x7A, 0x2F));
    painter.fillRect(image.rect(), gradient);
    painter.setPen(Qt::white);
    // For 64 by 36 the ellipse lies in a box at (21, 9) that is 21 wide and 18 high, by integer
    // division.
    painter.drawEllipse(QRect(size.width() / 3, size.height() / 4, size.width() / 3, size.height() / 2));
    // The painter must let go of the image before it is saved.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

}  // namespace korvel::test
