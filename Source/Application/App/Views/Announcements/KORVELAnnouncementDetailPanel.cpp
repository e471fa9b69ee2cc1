/*
 * Joins one announcement's model to the card widget that draws it. The constructor builds the
 * model, then the card from the model's item and media, then a bridge that hands the card a fresh
 * media presentation when the model's media property changes. Presses on the card travel the other
 * way, through closures that call the model. Show and hide events become paired appeared and
 * disappeared calls. Decoded pictures are wrapped here in a base type for the model and unwrapped
 * here again for the card.
 */
#include "Views/Announcements/KORVELAnnouncementDetailPanel.h"

#include <QDesktopServices>
#include <QShowEvent>
#include <QUrl>
#include <QVBoxLayout>

#include "Views/Announcements/Shared/AnnouncementPanelView.h"
#include "Views/Shell/ObservationBridge.h"

namespace korvel {

namespace {

struct QtDisplayImage final : AnnouncementDisplayImage {
    explicit QtDisplayImage(QImage picture) : image(std::move(picture)) {}
    QImage image;
};

// An absent text stays absent instead of becoming an empty string.
std::optional<QString> qt(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return QString::fromStdString(*text);
}

// StrictMode turns a malformed address into an invalid QUrl instead of repairing it. Whether a
// browser opened is not reported back.
void openInBrowser(const std::string& url) { (void)QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode)); }

}  // namespace

// The picture format is detected from the bytes. Bytes that decode to nothing, empty input
// included, give a null pointer, so a non-null result holds real pixels.
std::shared_ptr<const AnnouncementDisplayImage> KORVELAnnouncementDetailPanel::makeImage(const std::string& bytes) {
    QImage image = QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<int>(bytes.size()));
    if (image.isNull()) return nullptr;
    return std::make_shared<QtDisplayImage>(std::move(image));
}

// An image of another implementation gives a null QImage. Returning by value is cheap, because
// QImage shares its pixels until a copy is changed.
QImage KORVELAnnouncementDetailPanel::imageOf(const AnnouncementDisplayImage& image) {
    const auto* shown = dynamic_cast<const QtDisplayImage*>(&image);
    return shown ? shown->image : QImage();
}

KORVELAnnouncementDetailPanel::KORVELAnnouncementDetailPanel(KORVELAnnouncementCoordinator& coordinator, AnnouncementItem item,
                                                             AnnouncementPresentationState state, bool isPresented, Paging paging,
                                                             KORVELAnnouncementDetailPanelModel::LinkOpener openLink,
                                                             KORVELAnnouncementDetailPanelModel::Thumbnailer thumbnail, QWidget* parent)
    : QWidget(parent) {
    setObjectName("announcement-detail-panel");
    KORVELAnnouncementDetailPanelModel::Services services;
    services.makeImage = &KORVELAnnouncementDetailPanel::makeImage;
    services.openLink = openLink ? std::move(openLink) : KORVELAnnouncementDetailPanelModel::LinkOpener(&openInBrowser);
    services.thumbnail = std::move(thumbnail);
    model_ = std::make_unique<KORVELAnnouncementDetailPanelModel>(coordinator, std::move(item), isPresented, std::move(services));
    // mediaPresentation() and actions() both dereference model_, so the card can only be made
    // after the model.
    panel_ = new AnnouncementPanelView(model_->item(), state, mediaPresentation(), actions(paging), true, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(panel_);
    setFocusProxy(panel_);
    // Only the media property is named, so other changes in the model do not reset the card's
    // media.
    bridge_ = new ObservationBridge(model_->registrar, {model_->media.name()}, this);
    connect(bridge_, &ObservationBridge::changed, this, [this] { panel_->setMedia(mediaPresentation()); });
}

// Left to Qt's parent clean-up, the bridge would outlive model_: members are destroyed before the
// QWidget base deletes its children.
KORVELAnnouncementDetailPanel::~KORVELAnnouncementDetailPanel() {
    // The bridge observes the model: it goes first.
    delete bridge_;
    bridge_ = nullptr;
}

AnnouncementPanelActions KORVELAnnouncementDetailPanel::actions(const Paging& paging) {
    // The closures hold the model by reference. It lives on the heap behind model_, which is set
    // once, so the address stays fixed for the panel's life.
    KORVELAnnouncementDetailPanelModel& model = *model_;
    AnnouncementPanelActions actions;
    actions.toggleSuppressed = [&model](bool suppressed) { model.toggleSuppressed(suppressed); };
    actions.openLink = [&model](const QString& url) { model.openLink(url.toStdString()); };
    actions.previous = paging.previous;
    actions.next = paging.next;
    actions.done = paging.done;
    // A load action stays empty when the item lacks that medium: an item with an image and no
    // video gets loadImage alone.
    if (model.item().video) actions.loadVideo = [&model] { model.loadVideo(); };
    if (model.item().image) actions.loadImage = [&model] { model.loadImage(); };
    return actions;
}

AnnouncementMediaPresentation KORVELAnnouncementDetailPanel::mediaPresentation() const {
    const AnnouncementDetailMedia media = model_->displayedMedia();
    using Kind = AnnouncementDetailMedia::Kind;
    switch (media.kind) {
        case Kind::none: return AnnouncementMediaPresentation::none();
        case Kind::failed: return AnnouncementMediaPresentation::failed();
        case Kind::placeholder:
            return AnnouncementMediaPresentation::placeholder(QString::fromStdString(media.placeholderKind), qt(media.altText), media.progress);
        case Kind::image: return AnnouncementMediaPresentation::image(media.image ? imageOf(*media.image) : QImage());
        case Kind::video: return AnnouncementMediaPresentation::video(QString::fromStdString(media.videoFile.string()));
    }
    // Reached only if kind holds a value outside the cases above. Without a default label,
    // compilers can warn when a new kind is not handled.
    return AnnouncementMediaPresentation::none();
}

void KORVELAnnouncementDetailPanel::setState(const AnnouncementPresentationState& state) { panel_->setState(state); }

void KORVELAnnouncementDetailPanel::setPresented(bool presented) { model_->setPresented(presented); }

void KORVELAnnouncementDetailPanel::setAnnouncementPalette(const AnnouncementPalette& palette) { panel_->setAnnouncementPalette(palette); }

void KORVELAnnouncementDetailPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Restoring a minimised window sends another show event. As the spontaneous hide left
    // appeared_ set, that one returns here, and the model hears appeared() once per real showing.
    if (appeared_) return;
    appeared_ = true;
    model_->appeared();
}

void KORVELAnnouncementDetailPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A minimised window hides its widgets spontaneously; its panel stays and only stops being
    // presented, which the window activity reports.
    if (event->spontaneous() || !appeared_) return;
    appeared_ = false;
    model_->disappeared();
}

}  // namespace korvel
