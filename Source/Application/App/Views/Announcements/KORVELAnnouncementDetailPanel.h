#pragma once

#include <QWidget>

#include <functional>
#include <memory>

#include "Application/Announcements/KORVELAnnouncementDetailPanelModel.h"
#include "Views/Announcements/Shared/AnnouncementPanelInputs.h"
#include "Views/Announcements/Shared/AnnouncementPalette.h"

namespace korvel {

class AnnouncementPanelView;
class ObservationBridge;

// One announcement in the announcements window: the shared announcement card over the detail
// model, which marks it shown and read once it is on screen in a visible window and loads its
// media. The thumbnail becomes a QImage (bytes that are no picture show as failed); links open in
// the default browser through the link opener. A panel belongs to one announcement: another one
// gets a new panel. Main thread only; the coordinator must outlive the panel.
class KORVELAnnouncementDetailPanel final : public QWidget {
    Q_OBJECT

public:
    struct Paging {
        std::function<void()> previous;
        std::function<void()> next;
        std::function<void()> done;
    };

    // `openLink` none: `QDesktopServices::openUrl`. `thumbnail` none: the shared image decoder.
    KORVELAnnouncementDetailPanel(KORVELAnnouncementCoordinator& coordinator, AnnouncementItem item, AnnouncementPresentationState state,
                                  bool isPresented, Paging paging, KORVELAnnouncementDetailPanelModel::LinkOpener openLink = {},
                                  KORVELAnnouncementDetailPanelModel::Thumbnailer thumbnail = {}, QWidget* parent = nullptr);
    ~KORVELAnnouncementDetailPanel() override;

    void setState(const AnnouncementPresentationState& state);
    void setPresented(bool presented);
    void setAnnouncementPalette(const AnnouncementPalette& palette);

    KORVELAnnouncementDetailPanelModel& model() { return *model_; }
    AnnouncementPanelView* panelView() const { return panel_; }
    // What the card's media area is given.
    AnnouncementMediaPresentation mediaPresentation() const;

    // A QImage made from encoded picture bytes, or none.
    static std::shared_ptr<const AnnouncementDisplayImage> makeImage(const std::string& bytes);
    static QImage imageOf(const AnnouncementDisplayImage& image);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    AnnouncementPanelActions actions(const Paging& paging);

    std::unique_ptr<KORVELAnnouncementDetailPanelModel> model_;
    AnnouncementPanelView* panel_ = nullptr;
    ObservationBridge* bridge_ = nullptr;
    bool appeared_ = false;
};

}  // namespace korvel
