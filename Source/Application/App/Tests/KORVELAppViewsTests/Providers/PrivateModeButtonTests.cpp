/*
 * Puts PrivateModeButton widgets on a WorkspaceModel and checks what a user would see: texts,
 * symbols, the hover label's place and the icon's colour. A click reaches the shared preference
 * object, which stores the flag and then notifies, and the buttons on that model show the new
 * state. The fixture keeps the preference, the defaults and the executor that the model works
 * with, so a test can read the flag directly after acting on a widget. Hover labels and theme
 * changes need the Qt event loop to run before they can be checked.
 */
#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>

#include <memory>

#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "Support/Artifacts.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELTheme.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Providers/PrivateModeButton.h"
#include "Views/Shell/SymbolIcon.h"
#include "Workspace/WorkspaceViewSupport.h"

namespace korvel {
namespace {

// The preference as the views see it: every switch is heard.
class HeardPrivateMode final : public PrivateModePreferences {
public:
    bool enabled = false;
    bool isEnabled() const override { return enabled; }
    void setEnabled(bool value) override {
        enabled = value;
        // The flag is stored first, so a listener that calls isEnabled() from its handler reads
        // the new value.
        changes().notifyChanged();
    }
};

class PrivateModeButtonTests : public ::testing::Test {
public:
    // Members are destroyed in reverse order, so the executor is declared ahead of the model that
    // is given its address.
    QtMainExecutor executor;
    test::TemporaryFolder folder;
    // The model shares this object, which lets a test read enabled without asking a button.
    std::shared_ptr<HeardPrivateMode> privateMode = std::make_shared<HeardPrivateMode>();
    std::shared_ptr<JSONFileUserDefaults> defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    std::unique_ptr<WorkspaceModel> model;

    PrivateModeButtonTests() {
        WorkspaceModel::Collaborators c;
        c.reasoningDefaults = defaults;
        c.repository = std::make_shared<test::MemoryRecoverableStore>();
        c.privateModePreferences = privateMode;
        c.companionDesktopState = std::make_shared<test::ReaderCompanion>();
        c.background = &executor;
        c.startsUp = false;
        model = std::make_unique<WorkspaceModel>(executor, std::move(c));
    }
    ~PrivateModeButtonTests() override {
        // Runs the event loop for 30 ms so that work already queued can finish while the model
        // exists; only then is the model released.
        QTest::qWait(30);
        model.reset();
    }
};

TEST_F(PrivateModeButtonTests, BothFormsShowTheSharedStateAndAClickOnEitherSwitchesBoth) {
    QWidget window;
    // The flag after the model picks the form: false gives the Session button with its text, true
    // the 44 by 44 companion. The number is the gap in pixels between a companion and its hover
    // label. Both buttons are declared after their parent window, so they are destroyed first and
    // the window does not delete them again.
    PrivateModeButton session(*model, false, 0, CompanionHoverLabelEdge::trailing, &window);
    PrivateModeButton companion(*model, true, 8, CompanionHoverLabelEdge::trailing, &window);
    EXPECT_EQ(session.objectName(), "session-private-mode");
    EXPECT_EQ(companion.objectName(), "companion-private-mode");
    EXPECT_EQ(session.text(), "Private Mode");
    EXPECT_EQ(companion.size(), QSize(44, 44));
    for (PrivateModeButton* button : {&session, &companion}) {
        EXPECT_EQ(button->accessibleName(), "Private Mode");
        EXPECT_EQ(button->accessibleDescription(), "Off");
        EXPECT_EQ(button->toolTip(), "Private Mode: Off. When on, only built-in local models can receive requests.");
        EXPECT_EQ(SymbolIcon::symbolOf(*button), "shield");
        EXPECT_FALSE(button->isChecked());
    }
    // The checks follow with no event loop pass between, so the notification has to update both
    // buttons before click() returns.
    companion.click();
    EXPECT_TRUE(privateMode->enabled);
    for (PrivateModeButton* button : {&session, &companion}) {
        EXPECT_EQ(button->accessibleDescription(), "On");
        EXPECT_EQ(button->toolTip(), "Private Mode: On. When on, only built-in local models can receive requests.");
        EXPECT_EQ(SymbolIcon::symbolOf(*button), "checkmark.shield.fill");
        EXPECT_TRUE(button->isChecked());
    }
    // Space on the focused Session form switches back.
    window.show();
    // Keyboard focus takes effect only in the active window, so the test waits for activation
    // before it sets the focus.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    session.setFocus(Qt::TabFocusReason);
    QTest::keyClick(&session, Qt::Key_Space);
    EXPECT_FALSE(privateMode->enabled);
    EXPECT_EQ(SymbolIcon::symbolOf(companion), "shield");
}

TEST_F(PrivateModeButtonTests, TheCompanionFormsHoverLabelFloatsAboveItOnTheChosenEdge) {
    QWidget window;
    window.resize(300, 200);
    PrivateModeButton trailing(*model, true, 8, CompanionHoverLabelEdge::trailing, &window);
    trailing.move(200, 120);
    // The second button takes the other edge and a gap of 4, so a fixed edge or gap in the label's
    // placement would fail one of the two.
    PrivateModeButton leading(*model, true, 4, CompanionHoverLabelEdge::leading, &window);
    leading.move(20, 120);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    CompanionHoverLabel* label = trailing.hoverLabel();
    ASSERT_NE(label, nullptr);
    EXPECT_FALSE(label->isVisible());
    // The hover is a sent event, so the result does not depend on where the real pointer is.
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(&trailing, &enter);
    QTRY_VERIFY(label->isVisible());  // after the hover delay, on the model's executor
    EXPECT_EQ(label->text(), "Private Mode: Off");
    EXPECT_EQ(label->geometry().right(), trailing.geometry().right());
    // QRect::bottom() is the last row inside the rectangle, hence the + 1. With the button's top
    // at 120 and a gap of 8, the label's bottom() is 111 and 111 + 1 = 112.
    EXPECT_EQ(label->geometry().bottom() + 1, trailing.geometry().top() - 8);
    // A label that took mouse events could draw the pointer away from the button and end the hover
    // that shows it.
    EXPECT_TRUE(label->testAttribute(Qt::WA_TransparentForMouseEvents));
    test::saveGrab(window, "private-mode-button-companion");
    trailing.click();
    EXPECT_EQ(label->text(), "Private Mode: On");
    EXPECT_FALSE(label->isVisible());  // a new text waits for the next hover
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&trailing, &leave);
    EXPECT_FALSE(label->isVisible());

    // sendEvent leaves ownership with the caller, so the same stack event can serve a second
    // button.
    QCoreApplication::sendEvent(&leading, &enter);
    QTRY_VERIFY(leading.hoverLabel()->isVisible());
    EXPECT_EQ(leading.hoverLabel()->geometry().left(), leading.geometry().left());
    EXPECT_EQ(leading.hoverLabel()->geometry().bottom() + 1, leading.geometry().top() - 4);
    EXPECT_EQ(trailing.hoverLabel()->isVisible(), false);
}

TEST_F(PrivateModeButtonTests, TheIconIsInTheTextColourUnderTheStandardSkinAndInTheAccentUnderATechSkin) {
    // Declared before the root that refers to it, so it is still there when the root is destroyed.
    KORVELAppearanceCoordinator appearance(defaults);
    auto* content = new QWidget;
    auto* button = new PrivateModeButton(*model, true, 8, CompanionHoverLabelEdge::trailing, content);
    KORVELThemedRoot root(appearance, false, content);
    root.show();
    QTest::qWait(10);
    EXPECT_EQ(button->iconColor(), button->palette().color(QPalette::WindowText));
    // The skin changes while the button is on screen, so this checks that a live button follows a
    // new theme.
    appearance.setInterfaceSkin(KORVELInterfaceSkin::techDark);
    QTest::qWait(10);
    EXPECT_EQ(button->iconColor(), KORVELThemedRoot::themeFor(button).accent);
    // Rules out a theme whose accent equals its text colour, where the check above would pass even
    // if the icon ignored the skin.
    EXPECT_NE(button->iconColor(), button->palette().color(QPalette::WindowText));
}

}  // namespace
}  // namespace korvel
