#include <gtest/gtest.h>

#include <QBuffer>
#include <QDialog>
#include <QImage>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <string>

#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "KORVELAnnouncementsFixtures/AnnouncementTestSigner.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/LoopbackHTTPServer.h"
#include "Shell/DelegateFixture.h"
#include "Views/Announcements/KORVELAnnouncementDetailPanel.h"
#include "Views/Announcements/KORVELAnnouncementsView.h"
#include "Views/Announcements/Shared/AnnouncementPanelView.h"
#include "Views/Shell/MainMenu.h"

using namespace korvel;
using namespace korvel::test;

namespace {

using namespace std::chrono_literals;

// A small picture as a PNG file.
std::string pngBytes() {
    QImage image(96, 64, QImage::Format_RGB32);
    image.fill(QColor(40, 110, 200));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// The program's own announcements coordinator, built by the delegate with the shell's
// configuration, with only the service moved to a loopback HTTPS server (and its certificate
// authority), the folder moved into the test's, and the test keys trusted in place of the
// built-in ones. The server publishes a signed feed of two items, the newer one, shown first, with an image.
struct ServedAnnouncementsFixture : DelegateFixture {
    TemporaryFolder certificates;
    LoopbackHTTPServer::TLS tls = makeLoopbackCertificate(certificates.path());
    LoopbackHTTPServer server{tls};
    AnnouncementTestSigner signer;
    std::string image = pngBytes();
    std::string imagePath = "/media/" + SHA256::hex(image) + ".png";

    ServedAnnouncementsFixture() {
        realAnnouncements = true;
        adjustAnnouncements = [this](KORVELAnnouncementCoordinator::Configuration& c) {
            c.endpoint = AnnouncementFeedEndpoint{server.url("")};
            c.certificateAuthorityFile = tls.certificateFile;
            c.storageDirectory = folder / "Announcements";
            c.verifier = signer.verifier();
            // The program's identifier, not the test host's: this coordinator is meant to check.
            c.bundleIdentifier = "app.korvel.Tessary";
        };
        const Date now = Date::now();
        JSON first = {{"id", "welcome-2"}, {"revision", 1}, {"publishedAt", now.addingSeconds(-1800).iso8601()}, {"title", "KORVEL 2 is here"}};
        first["image"] = {{"path", imagePath}, {"mimeType", "image/png"}, {"byteLength", static_cast<std::int64_t>(image.size())},
                          {"sha256", SHA256::hex(image)}, {"altText", "A blue field"}};
        const JSON second = {{"id", "tips-1"}, {"revision", 1}, {"publishedAt", now.addingSeconds(-3600).iso8601()},
                             {"title", "Five things to try with the Reader"}};
        const JSON document = {{"schemaVersion", 1}, {"feedRevision", 1}, {"generatedAt", now.addingSeconds(-7200).iso8601()},
                               {"items", JSON::array({first, second})}};
        server.route("/feed-v1.json", LoopbackResponse{.status = 200, .headers = {{"Content-Type", "application/json"}, {"ETag", "\"r1\""}},
                                                       .body = signer.sign(document)});
        server.route(imagePath, LoopbackResponse{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = image});
        recordConsent();
        make();
        delegate->setupAssistantCoordinator().complete();
    }
    ~ServedAnnouncementsFixture() {
        // The delegate goes before the server it talks to.
        settle();
        delegate.reset();
        settle();
    }

    QMainWindow* window() const { return delegate->announcementsWindow(); }
    bool isShowing() const { return window() != nullptr && window()->isVisible(); }
    KORVELAnnouncementsView* view() const { return window() ? window()->findChild<KORVELAnnouncementsView*>() : nullptr; }
    QString menuTitle() const { return delegate->mainMenu()->action(MainMenuAction::showAnnouncements)->text().replace("&&", "&"); }
    // Waits up to `limit` for `condition`, with the event loop running.
    template <class Condition>
    bool waitFor(Condition condition, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition() && std::chrono::steady_clock::now() < end) QTest::qWait(50);
        return condition();
    }
    template <class T>
    TaskOutcome<T> await(Task<T> task) {
        OneShot<TaskOutcome<T>> outcome = start(executor, std::move(task));
        EXPECT_TRUE(waitFor([&] { return outcome.isDecided(); }, 10s));
        return outcome.wait();
    }
};

}  // namespace

TEST(KORVELApplicationDelegateServedAnnouncements, TheStartupCheckWaitsOutAModalDialogThenShowsTheFeedWhichStaysReadAfterQuit) {
    ServedAnnouncementsFixture f;
    QDialog dialog;
    dialog.setObjectName("blocking-dialog");
    dialog.setModal(true);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));

    f.delegate->applicationDidFinishLaunching();
    f.load({});
    KORVELAnnouncementCoordinator& coordinator = f.delegate->announcementCoordinator();
    ASSERT_TRUE(coordinator.networkChecksAvailable());
    EXPECT_FALSE(f.announcementConfiguration->transport);
    // The start-up check runs five seconds after the load; nothing is fetched before.
    QTest::qWait(1000);
    EXPECT_TRUE(f.server.requests().empty());
    ASSERT_TRUE(f.waitFor([&] { return f.menuTitle() == QString::fromUtf8("News & Announcements… (2)"); }, 20s)) << f.menuTitle().toStdString();
    ASSERT_EQ(f.server.requests().size(), 1u);
    EXPECT_EQ(f.server.requests().front().header("User-Agent"), "KORVEL-Announcements/1");
    settle();
    EXPECT_FALSE(f.isShowing());

    // The dialog ends: the pending items are presented.
    dialog.close();
    ASSERT_TRUE(f.waitFor([&] { return f.isShowing(); }, 5s));
    ASSERT_NE(f.view(), nullptr);
    EXPECT_EQ(f.view()->mode().kind, KORVELAnnouncementsMode::Kind::pending);
    EXPECT_EQ(f.view()->mode().items.size(), 2u);

    // The first of two, with its image from the server.
    const auto panel = [&] { return f.view() ? f.view()->detailPanel() : nullptr; };
    const auto showsImage = [&] { return panel() && panel()->model().media().kind == AnnouncementDetailMedia::Kind::image; };
    ASSERT_TRUE(f.waitFor(showsImage, 10s)) << "media " << (panel() ? static_cast<int>(panel()->model().media().kind) : -1);
    EXPECT_EQ(panel()->panelView()->state().position, 1);
    EXPECT_EQ(panel()->panelView()->state().total, 2);
    const AnnouncementMediaPresentation presented = panel()->mediaPresentation();
    EXPECT_NE(std::get_if<AnnouncementMediaPresentation::Image>(&presented.value), nullptr);

    // Next, Done and quit: each item shown is read.
    auto* next = panel()->findChild<QPushButton*>("announcement-panel-next");
    ASSERT_NE(next, nullptr);
    QTest::mouseClick(next, Qt::LeftButton);
    settle();
    ASSERT_NE(f.view()->detailPanel(), nullptr);
    EXPECT_EQ(f.view()->detailPanel()->panelView()->state().position, 2);
    auto* done = f.view()->findChild<QPushButton*>("announcement-panel-done");
    ASSERT_NE(done, nullptr);
    QTest::mouseClick(done, Qt::LeftButton);
    settle();
    EXPECT_FALSE(f.isShowing());
    f.delegate->requestQuit();
    ASSERT_TRUE(f.waitFor([&] { return f.terminations == 1; }, 10s));

    // The next run finds the feed and both items read.
    KORVELAnnouncementCoordinator later(f.executor, *f.announcementConfiguration);
    ASSERT_TRUE(f.await(later.ensureLoaded()));
    ASSERT_TRUE(later.manifest().has_value());
    EXPECT_EQ(later.manifest()->items.size(), 2u);
    EXPECT_EQ(later.unreadCount(), 0);
}
