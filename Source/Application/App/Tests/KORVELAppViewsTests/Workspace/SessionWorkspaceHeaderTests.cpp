/*
 * Drives the Session header as a user would, by clicking its buttons and typing into its title
 * field, then compares the widgets with the Session stored in the model. HeaderWindow builds the
 * header over the fixture's view model and places it in a themed root; widgets are looked up by
 * object name. All widget work happens inside onMain, and a change made in one block may be
 * checked in the next, once the header has had a chance to follow it.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Providers/PrivateModeButton.h"
#include "Views/Workspace/SessionWorkspaceHeader.h"
#include "Workspace/SessionWorkspaceViewModelSupport.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// A themed window holding the header of the fixture's Session.
struct HeaderWindow {
    // Comes first because the appearance keeps its defaults file in this folder. Members are
    // destroyed in reverse order, so the root goes before the appearance it was built with, and
    // the folder goes last.
    TemporaryFolder folder;
    KORVELAppearanceCoordinator appearance{std::make_shared<JSONFileUserDefaults>(folder / "defaults.json")};
    SessionWorkspaceHeader* header = nullptr;
    std::unique_ptr<KORVELThemedRoot> root;
    int exports = 0;

    // The export action captures `this`, so the object must not move while the header exists. The
    // root is shown at a fixed size, which gives the saved images the same dimensions each time.
    explicit HeaderWindow(SessionWorkspaceViewModel& view) {
        header = new SessionWorkspaceHeader(view, [this] { ++exports; });
        root = std::make_unique<KORVELThemedRoot>(appearance, true, header);
        root->resize(760, 90);
        root->show();
    }
    template <class T>
    T* find(const char* name) const {
        // Matches both the type and the object name, and gives null when no such child exists.
        // That is why the tests check some results before using them.
        return header->findChild<T*>(QString::fromLatin1(name));
    }
};

}  // namespace

TEST(SessionWorkspaceHeader, PinFlipsUnderOneIdentifierAndAnArchivedSessionOffersRestoreOnly) {
    SessionViewModelFixture fixture;
    fixture.make();
    // Declared outside the blocks so that one window lives through all three of them.
    std::unique_ptr<HeaderWindow> window;
    fixture.workspace.onMain([&] {
        window = std::make_unique<HeaderWindow>(*fixture.view);
        QToolButton* pin = window->find<QToolButton>("pin-session");
        ASSERT_NE(pin, nullptr);
        EXPECT_EQ(pin->accessibleName(), "Pin Session");
        EXPECT_EQ(window->find<QLabel>("session-title")->text(), "Notes");
        EXPECT_NE(window->find<PrivateModeButton>("session-private-mode"), nullptr);
        EXPECT_TRUE(window->find<QToolButton>("restore-session")->isHidden());
        saveGrab(*window->root, "session-header");
        // The click is the last step of its block. The flipped pin and its new texts are read in
        // the next one, from the same widget name.
        pin->click();
    });
    fixture.workspace.onMain([&] {
        EXPECT_TRUE(fixture.model().session(fixture.session.id)->isPinned);
        QToolButton* pin = window->find<QToolButton>("pin-session");
        EXPECT_EQ(pin->accessibleName(), "Unpin Session");
        EXPECT_EQ(pin->toolTip(), "Unpin Session");
        // Starts from the model's current Session, which is pinned by now, instead of the
        // fixture's older copy, so archiving does not undo the pin.
        KORVELSession archived = *fixture.model().session(fixture.session.id);
        archived.isArchived = true;
        fixture.update(archived);
    });
    fixture.workspace.onMain([&] {
        // Makes the header read the archived Session before its buttons are checked.
        window->header->refresh();
        EXPECT_FALSE(window->find<QToolButton>("restore-session")->isHidden());
        EXPECT_TRUE(window->find<QToolButton>("pin-session")->isHidden());
        EXPECT_FALSE(window->find<QToolButton>("rename-session")->isEnabled());
        EXPECT_EQ(window->find<QToolButton>("restore-session")->toolTip(), "Restore Session");
        window->find<QToolButton>("restore-session")->click();
        EXPECT_FALSE(fixture.model().session(fixture.session.id)->isArchived);
        // Export runs the given action and is off while an export runs.
        window->find<QToolButton>("export-session")->click();
        EXPECT_EQ(window->exports, 1);
        // Set directly to stand for a running export; the refresh that follows carries the flag to
        // the button.
        fixture.view->state.isExporting = true;
        window->header->refresh();
        EXPECT_FALSE(window->find<QToolButton>("export-session")->isEnabled());
        // Destroys the widgets inside onMain. Left to the end of the test, the window would be
        // destroyed outside such a block.
        window.reset();
    });
}

// Saving by the Return key and by the save button are both covered, the first with a usable title
// and the second with a blank one.
TEST(SessionWorkspaceHeader, ReturnSavesTheTitleTheModelTrimsAndEitherWayEndsRenaming) {
    SessionViewModelFixture fixture;
    fixture.make();
    fixture.workspace.onMain([&] {
        HeaderWindow window(*fixture.view);
        QLineEdit* field = window.find<QLineEdit>("session-title-field");
        ASSERT_NE(field, nullptr);
        EXPECT_TRUE(field->isHidden());
        window.find<QToolButton>("rename-session")->click();
        EXPECT_FALSE(field->isHidden());
        EXPECT_EQ(field->text(), "Notes");
        EXPECT_EQ(field->placeholderText(), "Session title");
        EXPECT_TRUE(window.find<QLabel>("session-title")->isHidden());
        saveGrab(*window.root, "session-header-renaming");
        // The field opens with the current title, so without clearing it the typed keys would be
        // added to "Notes".
        field->clear();
        QTest::keyClicks(field, "  Plan  ");
        QTest::keyClick(field, Qt::Key_Return);
        // Typed as "  Plan  ", stored as "Plan": the outer spaces are gone by the time the model
        // holds the title.
        EXPECT_EQ(fixture.model().session(fixture.session.id)->title, "Plan");
        EXPECT_TRUE(field->isHidden());
        EXPECT_FALSE(fixture.view->state.isRenaming);
        // A blank title stores nothing, and renaming still ends.
        window.find<QToolButton>("rename-session")->click();
        field->clear();
        QTest::keyClicks(field, "   ");
        window.find<QToolButton>("save-session-rename")->click();
        // Three spaces leave nothing after trimming, so the earlier title stays while the field is
        // hidden all the same.
        EXPECT_EQ(fixture.model().session(fixture.session.id)->title, "Plan");
        EXPECT_TRUE(field->isHidden());
    });
}
