#pragma once

#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

#include "Views/Workspace/SessionInspectorContent.h"

class QAbstractButton;
class QVBoxLayout;

namespace korvel {

// What the inspector's buttons and links do; the column passes the view model's.
struct InspectorItemHandlers {
    std::function<void(InspectorItem::Action action, const std::optional<UUID>& attachmentID)> perform;
    std::function<void(const QUrl&)> openURL;
};

// One item of a section as a widget: rows, text blocks, empty states, lines, links, buttons,
// dividers and groups, in the nearest themed root's typography. Values are selectable plain
// text that wraps anywhere a word does not fit; buttons and links take the keyboard focus.
// Main thread only.
QWidget* makeInspectorItemWidget(const InspectorItem& item, const InspectorItemHandlers& handlers, QWidget* parent);

// A collapsible card of the inspector: a header button (title and symbol, in the headline
// style) named by the section's identifier, which Space, Return or a click open and fold, and
// under it the section's items while it is open. The card is the theme's raised surface with its
// border, corner radius and shadow. `toggle` is told the new open state; the card shows what it
// is bound to, so the flag stays the view model's. Main thread only.
class InspectorSection final : public QWidget {
    Q_OBJECT

public:
    InspectorSection(InspectorItemHandlers handlers, std::function<void(bool expanded)> toggle, QWidget* parent = nullptr);

    // Shows `content`; the items are built again only when they changed.
    void bind(const InspectorSectionContent& content);
    const InspectorSectionContent& content() const { return content_; }
    // The header button: checkable, checked while open; Space, Return and Enter press it.
    QAbstractButton* header() const { return header_; }
    // The items' container; null before the first bind.
    QWidget* body() const { return body_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuildBody();

    InspectorItemHandlers handlers_;
    std::function<void(bool)> toggle_;
    InspectorSectionContent content_;
    bool bound_ = false;
    QAbstractButton* header_ = nullptr;
    QWidget* body_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
};

}  // namespace korvel
