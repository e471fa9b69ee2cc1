/*
 * Exercises the announcement settings section through its real widgets, over a real coordinator
 * that has a scripted feed. The fixture builds the coordinator from temporary storage and a feed
 * whose signer also supplies the verifier, then shows the section in a themed root. Mouse clicks
 * travel from the section to the coordinator, and results come back while the Qt event loop runs,
 * so the tests settle or poll before they look. One test drives the online states in sequence, one
 * covers a coordinator without a transport, and one finds the section inside the About page.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <optional>
#include <string>

#include "Application/Announcements/KORVELAnnouncementSettingsModel.h"
#include "Application/Settings/SettingsViewState.h"
#include "KORVELAnnouncementsFixtures/AnnouncementTestSigner.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Support/MnemonicText.h"
#include "Views/Announcements/KORVELAnnouncementSettingsSection.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Settings/InfoSettingsPage.h"
#include "Views/Settings/SettingsPageParts.h"
#include "Views/Shell/QtMainExecutor.h"
#include "Views/Shell/WrappingCheckBox.h"

using namespace korvel;
using namespace korvel::test;

namespace {

const QString mediaCleared = "Downloaded images and videos were removed. Announcement history is unchanged.";

// A feed that answers one signed item per request, each time under a higher revision, once
// `hold` (when set) is decided.
class HeldFeed final : public AnnouncementFeedFetching {
public:
    // The fixture takes its verifier from this same signer, which is what makes the documents
    // built below acceptable to the coordinator. A feed with another signer would need its own
    // verifier in the configuration.
    AnnouncementTestSigner signer;
    // While empty, requests are answered at once. A test that wants to see a check in progress
    // must fill it before the request starts, because it is looked at only once, on entry to the
    // fetch.
    std::optional<OneShot<bool>> hold;
    int revision = 0;
    Task<AnnouncementFetchResult> fetchFeed(std::optional<std::string>) override {
        if (hold) (void)co_await *hold;
        // Counted after the wait, so a held request takes its number when it is released. The
        // first answer carries feed revision 1 and the item "item-1", the second revision 2 and
        // "item-2", so a repeated check brings a new item under a higher revision.
        ++revision;
        const JSON item = {{"id", "item-" + std::to_string(revision)}, {"revision", 1},
                           {"publishedAt", Date::now().addingSeconds(-60).iso8601()}, {"title", "News"}};
        // The feed is dated 120 seconds back and its item 60 seconds back, so neither timestamp
        // lies in the future when the coordinator reads them.
        const JSON document = {{"schemaVersion", 1}, {"feedRevision", revision}, {"generatedAt", Date::now().addingSeconds(-120).iso8601()},
                               {"items", JSON::array({item})}};
        co_return AnnouncementFetchResult::feed(signer.sign(document), std::nullopt);
    }
};

// The section over a coordinator on the main thread, in a themed root; offline, the coordinator
// is a test host's without a transport, which never checks.
struct SectionFixture {
    // Members are destroyed in reverse order, so the executor, which the coordinator is built on,
    // must stay declared before it. The folder likewise precedes the stores that write into it.
    QtMainExecutor executor;
    TemporaryFolder folder;
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    KORVELAppearanceCoordinator appearance{defaults};
    std::shared_ptr<HeldFeed> feed = std::make_shared<HeldFeed>();
    std::unique_ptr<KORVELAnnouncementCoordinator> coordinator;
    // Handed to the root in the constructor and never deleted here. It must not be used once the
    // root has been reset.
    KORVELAnnouncementSettingsSection* section = nullptr;
    std::unique_ptr<KORVELThemedRoot> root;

    explicit SectionFixture(bool online = true) {
        KORVELAnnouncementCoordinator::Configuration c;
        c.environment.consentRecorded = [] { return true; };
        c.environment.higherPriorityFlowActive = [] { return false; };
        c.defaults = defaults;
        c.storageDirectory = folder / "Announcements";
        c.endpoint = AnnouncementFeedEndpoint{"https://feed.example"};
        c.verifier = feed->signer.verifier();
        c.audience = {*AppVersion::parse("2.0"), "linux", "live"};
        c.bundleIdentifier = "app.korvel.Tessary.viewstesthost";
        // Without this assignment the transport stays unset, and the section then reports that
        // network access is unavailable.
        if (online) c.transport = feed;
        // Background work goes to the same executor as the rest, so the tests have a single queue
        // to drain.
        c.backgroundExecutor = &executor;
        coordinator = std::make_unique<KORVELAnnouncementCoordinator>(executor, std::move(c));
        section = new KORVELAnnouncementSettingsSection(*coordinator);
        root = std::make_unique<KORVELThemedRoot>(appearance, true, section);
        root->resize(720, 420);
        root->show();
        settle();
    }
    ~SectionFixture() {
        // The section refers to the coordinator, so its root goes first. The settling afterwards
        // lets work that is already queued run while the coordinator and the executor still exist,
        // since members are destroyed only after this body.
        root.reset();
        settle();
    }
    static void settle() {
        // Several short rounds, about 50 ms in all, because handling one event can queue another,
        // for instance a property change that leads to a new layout.
        for (int i = 0; i < 5; ++i) {
            QApplication::processEvents();
            QTest::qWait(10);
        }
    }
    template <class Condition>
    static bool waitFor(Condition condition) {
        // Polls up to 300 times at 10 ms, roughly three seconds. The condition is asked once more
        // on return, so one that turns true during the last wait still counts; it must therefore
        // bear being called repeatedly.
        for (int i = 0; i < 300 && !condition(); ++i) QTest::qWait(10);
        return condition();
    }
    // A hidden label may still hold text, so visibility is part of the answer and a comparison
    // cannot pass on a message the user does not see.
    QString outcome() const { return section->outcome()->isVisible() ? section->outcome()->text() : QString("(hidden)"); }
};

}  // namespace

// One continuous scenario: the steps build on the state left by those before, so their order
// matters.
TEST(KORVELAnnouncementSettingsSection, ShowsTheCoordinatorAndRunsItsActions) {
    SectionFixture f;
    KORVELAnnouncementSettingsSection& s = *f.section;
    EXPECT_EQ(s.card()->title(), "News & Announcements");
    EXPECT_EQ(s.automaticChecksRow()->text(), "Check for KORVEL announcements automatically");
    EXPECT_EQ(s.automaticChecks()->objectName(), "announcements-automatic-checks");
    EXPECT_EQ(shownText(s.openHistoryButton()->text()), "Open News & Announcements");
    EXPECT_EQ(shownText(s.checkNowButton()->text()), "Check Now");
    EXPECT_EQ(shownText(s.clearMediaCacheButton()->text()), "Clear Media Cache");
    EXPECT_EQ(s.explanation()->text(),
              "At each application startup KORVEL asks its announcement service for new release notices and product information. "
              "Additional checks occur only when you choose Check Now. "
              "The request contains no account, Session or model data; the service provider processes ordinary connection metadata such as "
              "your IP address. Announcements can also be opened any time from Help.");
    // The defaults file is new and holds no preference, so this also fixes that automatic checks
    // start switched on.
    EXPECT_TRUE(s.automaticChecks()->isChecked());
    EXPECT_TRUE(s.automaticChecks()->isEnabled());
    // The shell has not installed the history yet.
    EXPECT_FALSE(s.openHistoryButton()->isEnabled());
    EXPECT_TRUE(s.checkNowButton()->isEnabled());
    EXPECT_FALSE(s.checkProgress()->isVisible());
    EXPECT_FALSE(s.persistence()->isVisible());
    EXPECT_EQ(f.outcome(), "(hidden)");
    EXPECT_TRUE(s.actionsInOneRow());
    // QRect::right() is the last pixel inside the rectangle, hence the extra minus one when
    // measuring a gap. A holder covering pixels 0 to 99 has right 99, and a neighbour at x 108
    // leaves 108 - 99 - 1 = 8.
    const int row = s.openHistoryButton()->parentWidget()->geometry().right();
    EXPECT_EQ(s.checkNowButton()->parentWidget()->x() - row - 1, KORVELAnnouncementSettingsSection::actionSpacing);

    // The box writes the preference; a change elsewhere shows.
    QTest::mouseClick(s.automaticChecks(), Qt::LeftButton);
    EXPECT_EQ(f.defaults->boolean(KORVELAnnouncementCoordinator::automaticChecksKey), false);
    // The click left the box unchecked, so finding it checked after this proves that it follows
    // the coordinator and not just its own clicks.
    f.coordinator->automaticChecksEnabled.set(true);
    f.settle();
    EXPECT_TRUE(s.automaticChecks()->isChecked());

    int opened = 0;
    // Installing this callback is what enables the history button, and the section notices it
    // without being rebuilt.
    f.coordinator->presentHistory = [&] { ++opened; };
    f.coordinator->persistenceMessage.set("Announcement state could not be saved.");
    f.settle();
    ASSERT_TRUE(s.openHistoryButton()->isEnabled());
    QTest::mouseClick(s.openHistoryButton(), Qt::LeftButton);
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(s.persistence()->isVisible());
    EXPECT_EQ(s.persistence()->text(), "Announcement state could not be saved.");
    f.coordinator->persistenceMessage.set(std::nullopt);

    // A check under way: Check Now waits beside the indicator; the box and Clear stay usable.
    f.feed->hold.emplace();
    // The fetch now stops at the undecided hold, which keeps the check running for as long as the
    // assertions below need.
    QTest::mouseClick(s.checkNowButton(), Qt::LeftButton);
    ASSERT_TRUE(f.waitFor([&] { return s.checkProgress()->isVisible(); }));
    EXPECT_FALSE(s.checkNowButton()->isEnabled());
    EXPECT_TRUE(s.automaticChecks()->isEnabled());
    EXPECT_TRUE(s.clearMediaCacheButton()->isEnabled());
    EXPECT_EQ(s.checkProgress()->x() - s.checkNowButton()->geometry().right() - 1, KORVELAnnouncementSettingsSection::progressSpacing);
    // Releases the held fetch. It answers with its first item, which accounts for the single new
    // announcement in the outcome.
    f.feed->hold->succeed(true);
    ASSERT_TRUE(f.waitFor([&] { return f.outcome() == "1 new announcement received."; })) << f.outcome().toStdString();
    EXPECT_FALSE(s.checkProgress()->isVisible());
    EXPECT_TRUE(s.checkNowButton()->isEnabled());
    f.settle();
    // Measured between the holders once the indicator is hidden again: it must leave no gap
    // behind, so the distance is back to the plain action spacing.
    EXPECT_EQ(s.clearMediaCacheButton()->parentWidget()->x() - s.checkNowButton()->parentWidget()->geometry().right() - 1,
              KORVELAnnouncementSettingsSection::actionSpacing);
    saveGrab(*f.root, "announcement-settings");

    // A clear: the status and the outcome both confirm it.
    QTest::mouseClick(s.clearMediaCacheButton(), Qt::LeftButton);
    // Read straight after the click, with no turn of the event loop between, so both buttons must
    // be disabled synchronously.
    EXPECT_FALSE(s.clearMediaCacheButton()->isEnabled());
    EXPECT_FALSE(s.checkNowButton()->isEnabled());
    // The outcome still showed the finished check, so this wait can end only on the text of the
    // clear.
    ASSERT_TRUE(f.waitFor([&] { return f.outcome() == mediaCleared; })) << f.outcome().toStdString();
    EXPECT_EQ(s.status()->text(), mediaCleared);
    EXPECT_TRUE(s.clearMediaCacheButton()->isEnabled());

    // Narrow: the actions stack, each at its own width from the leading edge.
    f.root->resize(300, 700);
    f.settle();
    EXPECT_FALSE(s.actionsInOneRow());
    EXPECT_EQ(s.openHistoryButton()->x(), s.clearMediaCacheButton()->x());
    EXPECT_GT(s.clearMediaCacheButton()->parentWidget()->y(), s.checkNowButton()->parentWidget()->y());
    // The button is narrower than its holder, so stacking does not stretch it to the full row.
    EXPECT_LT(s.clearMediaCacheButton()->width(), s.clearMediaCacheButton()->parentWidget()->width());
    EXPECT_TRUE(s.status()->isVisible());
    // A wrapped label needs more height when narrow; this makes sure that no line of it is cut
    // off.
    EXPECT_GE(s.status()->height(), s.status()->heightForWidth(s.status()->width()));
}

TEST(KORVELAnnouncementSettingsSection, WithoutNetworkAccessOnlyTheMediaCacheCanBeCleared) {
    SectionFixture f(false);
    KORVELAnnouncementSettingsSection& s = *f.section;
    EXPECT_FALSE(s.automaticChecks()->isEnabled());
    // The preference is as unset as in the online case, where the box is checked. Here the missing
    // transport decides.
    EXPECT_FALSE(s.automaticChecks()->isChecked());
    EXPECT_FALSE(s.checkNowButton()->isEnabled());
    EXPECT_TRUE(s.clearMediaCacheButton()->isEnabled());
    EXPECT_EQ(s.explanation()->text(), "Announcement network access is unavailable.");
    saveGrab(*f.root, "announcement-settings-no-network");
}

TEST(KORVELAnnouncementSettingsSection, TheAboutPagesNewsTabShowsTheSection) {
    SectionFixture f;
    SettingsViewState state{f.executor, {{}, [] { return SystemMemorySnapshot{}; }}};
    auto* page = new InfoSettingsPage(state, f.coordinator.get(), KORVELBundleInfo{});
    // Declared after the fixture, so it is destroyed first, while the coordinator and the
    // appearance it uses still exist.
    KORVELThemedRoot root(f.appearance, true, page);
    root.resize(900, 640);
    root.show();
    page->tabPicker()->button(1)->click();
    f.settle();
    // Searched from the page, because the fixture's own root already holds another section over
    // the same coordinator.
    auto* section = page->findChild<KORVELAnnouncementSettingsSection*>("announcement-settings-section");
    ASSERT_NE(section, nullptr);
    EXPECT_TRUE(section->isVisible());
    EXPECT_EQ(page->findChild<QWidget*>("info-settings-news-unavailable"), nullptr);
}
