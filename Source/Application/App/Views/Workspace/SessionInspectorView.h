#pragma once

#include <QMetaObject>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <vector>

#include "Foundation/ChangeNotifier.h"
#include "Views/Workspace/SessionInspectorContent.h"

class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace korvel {

class InspectorSection;
class SessionWorkspaceViewModel;

// The Session view's inspector column ("session-inspector-column"): the header with the title
// "Inspector" ("session-inspector"), the subtitle and the close button ("session-inspector-close",
// which hides the inspector), a divider and a vertical scroll area with the sections and the
// "No selected turn" empty state, all drawn from the view model's `inspectorContent()` on the
// theme's canvas. Each time it comes on screen it tells the view model (the on-appear rule).
// While hidden it builds nothing; it catches up when shown. Links go to `openURL` (the desktop's
// browser by default). The view model must outlive it. Main thread only.
class SessionInspectorView final : public QWidget {
    Q_OBJECT

public:
    using URLOpener = std::function<void(const QUrl&)>;

    explicit SessionInspectorView(SessionWorkspaceViewModel& view, URLOpener openURL = {}, QWidget* parent = nullptr);

    void refresh();
    const SessionInspectorContent& content() const { return shown_; }
    QLabel* subtitle() const { return subtitle_; }
    QToolButton* closeButton() const { return close_; }
    QScrollArea* scrollArea() const { return scroll_; }
    // The section with this flag, when shown.
    InspectorSection* section(SessionInspectorFlag flag) const;
    // The "No selected turn" panel, when shown.
    QWidget* emptyState() const { return empty_; }

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuildBlocks();
    void followRoot();

    SessionWorkspaceViewModel& view_;
    URLOpener openURL_;
    ChangeNotifier::Subscription subscription_;
    SessionInspectorContent shown_;
    bool hasShown_ = false;
    QLabel* subtitle_ = nullptr;
    QToolButton* close_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* stack_ = nullptr;
    QVBoxLayout* stackLayout_ = nullptr;
    std::vector<InspectorSection*> sections_;
    QWidget* empty_ = nullptr;
    const QObject* followedRoot_ = nullptr;
    QMetaObject::Connection rootConnection_;
};

}  // namespace korvel
