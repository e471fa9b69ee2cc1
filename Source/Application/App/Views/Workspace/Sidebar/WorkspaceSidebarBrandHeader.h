#pragma once

#include <QAbstractButton>
#include <QFont>
#include <QWidget>

#include <functional>
#include <optional>

#include "Companion/CompanionAnimation.h"
#include "Views/Appearance/KORVELTheme.h"
#include "Views/Appearance/KORVELTypography.h"
#include "Views/Workspace/Sidebar/WorkspaceSidebarHeaderMetrics.h"

class QLabel;

namespace korvel {

class CompanionPreferences;
class DefaultCompanionLauncher;
class SidebarCursorTracker;

// The top of the Sessions sidebar, 136 points high: the default companion on the left (a button
// that opens it, at artwork size A) and the wordmark "KORVEL" beside it (a button that opens the
// settings), its font fitted to the width M that the companion leaves. The companion is centred on
// the middle of the capital letters. A cursor tracker over the window tells the launcher where the
// companion looks while the sidebar companion is shown and motion is not reduced. Main thread
// only; the preferences must outlive the header.
class WorkspaceSidebarBrandHeader final : public QWidget {
    Q_OBJECT

public:
    WorkspaceSidebarBrandHeader(CompanionPreferences& preferences, std::function<void()> openDefaultCompanion,
                                std::function<void()> openInfoSettings, QWidget* parent = nullptr);
    ~WorkspaceSidebarBrandHeader() override;

    void setCompanionAnimation(CompanionAnimation animation);
    CompanionAnimation companionAnimation() const;
    // The sector the companion looks towards; none looks ahead.
    std::optional<int> cursorDirection() const;
    void setAppearance(const KORVELTheme& theme, const KORVELTypography& typography);

    DefaultCompanionLauncher* launcher() const { return launcher_; }
    QAbstractButton* wordmarkButton() const { return wordmark_; }
    QLabel* wordmarkLabel() const { return wordmarkLabel_; }
    SidebarCursorTracker* cursorTracker() const { return tracker_; }
    WorkspaceSidebarHeaderMetrics metrics() const;

    // S0: twice the title-2 point size at the typography's font size.
    static double wordmarkStartSize(const KORVELTypography& typography);
    // The width of "KORVEL" in `font` with a tracking of 0.04 × its point size.
    static double measuredWordmarkWidth(const QFont& font);
    // The semibold title-2 face at S0, shrunk to fit `width`, never below 1 point; its tracking set.
    static QFont wordmarkFont(double width, const KORVELTypography& typography);
    // The accent for the tech skins, the primary text colour of `palette` for `standard`.
    static QColor wordmarkColour(const KORVELTheme& theme, const QPalette& palette);

    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layoutContents();
    void cursorMoved(std::optional<int> sector);

    CompanionPreferences& preferences_;
    std::function<void()> openInfoSettings_;
    DefaultCompanionLauncher* launcher_;
    QAbstractButton* wordmark_;
    QLabel* wordmarkLabel_;
    SidebarCursorTracker* tracker_;
    KORVELTheme theme_;
    KORVELTypography typography_;
};

}  // namespace korvel
