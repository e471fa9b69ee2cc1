#pragma once

#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

#include "Foundation/ChangeNotifier.h"
#include "Views/Workspace/SessionModelDetailsPresentation.h"

class QToolButton;

namespace korvel {

class SessionWorkspaceViewModel;

// The transcript's collapsible "Models used in this Session (<n>)": the provenance note and one
// row per model identity with its catalogue facts and links (flat link buttons reachable with
// Tab). Collapsed until the user opens it; hidden while the Session has no saved Local request.
// Links go to `openURL` (the desktop's browser by default). The view model must outlive it.
// Main thread only.
class SessionModelDetailsView final : public QWidget {
    Q_OBJECT

public:
    using URLOpener = std::function<void(const QUrl&)>;

    explicit SessionModelDetailsView(SessionWorkspaceViewModel& view, URLOpener openURL = {}, QWidget* parent = nullptr);

    void refresh();
    bool isExpanded() const;
    void setExpanded(bool expanded);
    QToolButton* disclosure() const { return disclosure_; }
    QWidget* content() const { return content_; }

private:
    void rebuild(const SessionModelDetails& details);
    QWidget* row(const SessionModelRow& row, QWidget* parent);
    QWidget* link(const SessionModelLink& link, QWidget* parent);

    SessionWorkspaceViewModel& view_;
    URLOpener openURL_;
    ChangeNotifier::Subscription subscription_;
    QToolButton* disclosure_ = nullptr;
    QWidget* content_ = nullptr;
    std::optional<SessionModelDetails> shown_;
    bool isExpanded_ = false;
};

}  // namespace korvel
