#pragma once

#include <QPointer>
#include <QWidget>

#include "KORVELAnnouncements/AnnouncementItem.h"
#include "Views/Announcements/Shared/AnnouncementPalette.h"
#include "Views/Announcements/Shared/AnnouncementPanelInputs.h"

class QCheckBox;
class QPushButton;

namespace korvel {

class AnnouncementVideoView;

// One announcement as a framed card: a header bar ("News & Announcements", the position when
// paging), the media, the title, the date with its badges, the message and the link, and a footer
// bar with the checkbox that hides the announcement, "Previous"/"Next" when paging and "Done"
// (also Return). It holds no state of its own: it shows its inputs, and everything the user does
// goes out through the actions; the checkbox shows what the latest state says, never a copy.
// Feed texts are shown verbatim as plain text. An equal input changes nothing; another one
// rebuilds the card (an inline video of the same file keeps playing). Main thread only.
class AnnouncementPanelView final : public QWidget {
    Q_OBJECT

public:
    AnnouncementPanelView(AnnouncementItem item, AnnouncementPresentationState state, AnnouncementMediaPresentation media,
                          AnnouncementPanelActions actions, bool scrollsContent, QWidget* parent = nullptr);

    void setItem(const AnnouncementItem& item);
    void setState(const AnnouncementPresentationState& state);
    void setMedia(const AnnouncementMediaPresentation& media);
    // Replaces every action (not compared: functions have no equality).
    void setActions(AnnouncementPanelActions actions);
    // Without one the panel uses `AnnouncementPalette::standard()`.
    void setAnnouncementPalette(const AnnouncementPalette& palette);

    const AnnouncementPalette& announcementPalette() const { return palette_; }
    const AnnouncementPresentationState& state() const { return state_; }
    QWidget* card() const { return card_; }
    // The inline video, when the media is a video.
    AnnouncementVideoView* videoView() const;

private:
    void rebuild();
    QWidget* buildHeader(QWidget* parent);
    QWidget* buildContent(QWidget* parent);
    QWidget* buildMedia(QWidget* parent);
    QWidget* buildVideoPlaceholder(const AnnouncementMediaPresentation::Placeholder& placeholder, QWidget* parent);
    QWidget* buildImagePlaceholder(const AnnouncementMediaPresentation::Placeholder& placeholder, QWidget* parent);
    QWidget* buildFailed(QWidget* parent);
    QWidget* buildMetaRow(QWidget* parent);
    QWidget* buildLink(QWidget* parent);
    QWidget* buildFooter(QWidget* parent);
    void suppressionToggled(bool checked);

    AnnouncementItem item_;
    AnnouncementPresentationState state_;
    AnnouncementMediaPresentation media_;
    AnnouncementPanelActions actions_;
    bool scrollsContent_;
    AnnouncementPalette palette_ = AnnouncementPalette::standard();
    QWidget* card_ = nullptr;
    QWidget* headerSlot_ = nullptr;
    QWidget* contentSlot_ = nullptr;
    QWidget* footerSlot_ = nullptr;
    QWidget* header_ = nullptr;
    QWidget* content_ = nullptr;
    QWidget* footer_ = nullptr;
    QCheckBox* suppress_ = nullptr;
    QPointer<AnnouncementVideoView> video_;
};

}  // namespace korvel
