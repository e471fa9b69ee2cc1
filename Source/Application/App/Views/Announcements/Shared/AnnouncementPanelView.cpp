/*
 * Shows one announcement as a card with a header, a content column and a footer, and reports what
 * the user does through the callbacks in actions_. The setters store a value and call rebuild(),
 * which makes the three parts anew from the stored fields and swaps them into permanent slots.
 * Because widgets are thrown away so often, focus is carried over by object name and a playing
 * video is moved rather than remade. Click handlers look up their callback in actions_ when the
 * click comes, not when the button is built.
 */
#include "Views/Announcements/Shared/AnnouncementPanelView.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

#include <cmath>

#include "Views/Announcements/Shared/AnnouncementDateText.h"
#include "Views/Announcements/Shared/AnnouncementHeadingLabel.h"
#include "Views/Announcements/Shared/AnnouncementMediaFrame.h"
#include "Views/Announcements/Shared/AnnouncementPanelParts.h"
#include "Views/Announcements/Shared/AnnouncementVideoView.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

using announcementPanelParts::makeContentButton;
using announcementPanelParts::makeSymbolButton;
using announcementPanelParts::plainLabel;

// The card: `surface` behind, the two bars in `raisedSurface`, a divider under the header and
// over the footer, all inside a rounded rectangle stroked inside its edge in `border`.
class Card final : public QWidget {
public:
    explicit Card(QWidget* parent) : QWidget(parent) {}

    // Both bars have to be direct children of the card, because paintEvent() uses their geometry()
    // as card coordinates. Either may be null and is then not drawn.
    void setBars(QWidget* header, QWidget* footer) {
        header_ = header;
        footer_ = footer;
    }
    void setPaletteValue(const AnnouncementPalette& palette) {
        palette_ = palette;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double radius = palette_.cornerRadius;
        QPainterPath outline;
        outline.addRoundedRect(QRectF(rect()), radius, radius);
        painter.fillPath(outline, palette_.surface);
        painter.save();
        // The bars are plain rectangles; the clip cuts their outer corners to the card's rounded
        // outline.
        painter.setClipPath(outline);
        for (QWidget* bar : {header_, footer_}) {
            if (bar != nullptr) painter.fillRect(bar->geometry(), palette_.raisedSurface);
        }
        // Without antialiasing the dividers stay solid lines instead of being blended over two
        // pixel rows at a fractional scale.
        painter.setRenderHint(QPainter::Antialiasing, false);
        // QRect::bottom() is the last row inside the rectangle. A header at 0 with height 40 has
        // its bottom at 39, so the divider lands on row 40, in the gap that rebuild() leaves
        // through the layout spacing. The footer's divider lies one row above its top in the same
        // way.
        if (header_ != nullptr) painter.fillRect(QRect(0, header_->geometry().bottom() + 1, width(), 1), palette_.border);
        if (footer_ != nullptr) painter.fillRect(QRect(0, footer_->geometry().top() - 1, width(), 1), palette_.border);
        // Restoring drops the clip and turns antialiasing back on for the border. The border comes
        // last because the bars would otherwise cover its sides.
        painter.restore();
        painter.setPen(QPen(palette_.border, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
    }

private:
    AnnouncementPalette palette_ = AnnouncementPalette::standard();
    QWidget* header_ = nullptr;
    QWidget* footer_ = nullptr;
};

// A status badge: the text on a capsule of the tint at opacity 0.15, drawn in the tint.
class Badge final : public QLabel {
public:
    Badge(const QString& text, const QFont& font, const QColor& tint, QWidget* parent) : QLabel(parent), tint_(tint) {
        setTextFormat(Qt::PlainText);
        setText(text);
        setFont(font);
        // The margins count towards the label's size hint, so the capsule is 12 wider and 4 higher
        // than the text area.
        setContentsMargins(6, 2, 6, 2);
        QPalette palette = this->palette();
        palette.setColor(QPalette::WindowText, tint);
        setPalette(palette);
    }
    const QColor& tint() const { return tint_; }

protected:
    void paintEvent(QPaintEvent* event) override {
        {
            // This painter has to end with its block: QLabel::paintEvent() opens its own, and a
            // widget can be painted by only one painter at a time.
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            QColor fill = tint_;
            fill.setAlphaF(0.15);
            const QRectF bounds = QRectF(rect());
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            // Half the height as the radius makes the ends semicircles: 9 for a badge 18 high.
            painter.drawRoundedRect(bounds, bounds.height() / 2, bounds.height() / 2);
        }
        QLabel::paintEvent(event);
    }

private:
    QColor tint_;
};

// The decoded image, scaled to fit its aspect ratio, at most 260 high, clipped to the media frame.
class ImageView final : public QWidget {
public:
    ImageView(QImage image, double radius, QWidget* parent) : QWidget(parent), image_(std::move(image)), radius_(radius) {
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // The flag marks the height as depending on the width, which layouts then ask for through
        // heightForWidth().
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return fittedSize(width).height(); }
    // The hint assumes a column 480 wide. An image of 1600 by 900 would be 270 high there, so the
    // limit of 260 applies and the hint becomes 462 by 260.
    QSize sizeHint() const override { return fittedSize(480); }

protected:
    void paintEvent(QPaintEvent*) override {
        if (image_.isNull()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // The bound keeps the target inside the widget when a layout gives less height than
        // heightForWidth() asked for. An image narrower than the widget sits at its left edge.
        const QSize size = fittedSize(width()).boundedTo(QSize(width(), height()));
        const QRectF target(0, 0, size.width(), size.height());
        QPainterPath clip;
        clip.addRoundedRect(target, radius_, radius_);
        painter.setClipPath(clip);
        painter.drawImage(target, image_);
    }

private:
    QSize fittedSize(int width) const {
        // A null image or a width of zero gives a height of 0, so the widget takes up no room in
        // the column. The test also keeps zero out of the divisions below.
        if (image_.isNull() || image_.width() <= 0 || image_.height() <= 0 || width <= 0) return {width, 0};
        const double aspect = static_cast<double>(image_.width()) / image_.height();
        // The height follows from the width until it reaches 260, and the width is then derived
        // back from the height. A 400 by 800 image at width 480 has aspect 0.5, is cut from 960 to
        // 260 high, and ends 130 wide. Small images are enlarged: 100 by 50 becomes 480 by 240.
        double height = std::min(260.0, width / aspect);
        const double fittedWidth = height * aspect;
        return {static_cast<int>(std::floor(fittedWidth)), static_cast<int>(std::floor(height))};
    }

    QImage image_;
    double radius_;
};

QProgressBar* progressBar(double value, const QColor& tint, QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setRange(0, 1000);
    // Progress is shown in thousandths: 0.4567 becomes 457, while 1.2 is clamped to 1 and fills
    // the bar.
    bar->setValue(static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * 1000)));
    bar->setTextVisible(false);
    bar->setFixedSize(160, 6);
    // An invalid tint leaves the bar in the colours of the style. Otherwise the groove is the same
    // tint at a quarter of full opacity.
    if (tint.isValid()) {
        QPalette palette = bar->palette();
        QColor groove = tint;
        groove.setAlphaF(0.25);
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            palette.setColor(group, QPalette::Highlight, tint);
            palette.setColor(group, QPalette::Base, groove);
            palette.setColor(group, QPalette::Window, groove);
        }
        bar->setPalette(palette);
    }
    return bar;
}

// Swaps the contents of a bar or slot: the old child is hidden and deleted once the event loop
// turns (an action may still be running inside it), keyboard focus moves to the new child's
// widget of the same object name.
void replaceContents(QWidget& container, QWidget*& current, QWidget* replacement) {
    QString focusedName;
    if (current != nullptr) {
        QWidget* focused = QApplication::focusWidget();
        // The name is read before hide(), which takes the focus away from the hidden child. Focus
        // elsewhere in the application leaves the name empty, so the new child does not steal it.
        if (focused != nullptr && current->isAncestorOf(focused)) focusedName = focused->objectName();
        current->hide();
        container.layout()->removeWidget(current);
        current->deleteLater();
    }
    // `current` refers to the caller's own pointer, so header_, content_ or footer_ is updated
    // here.
    current = replacement;
    if (replacement == nullptr) return;
    container.layout()->addWidget(replacement);
    replacement->show();
    // The object names set in the build functions matter for this lookup: a focused widget without
    // a name, or with one that the new child lacks, does not get the focus back.
    if (!focusedName.isEmpty()) {
        if (auto* target = replacement->findChild<QWidget*>(focusedName)) target->setFocus();
    }
}

}  // namespace

AnnouncementPanelView::AnnouncementPanelView(AnnouncementItem item, AnnouncementPresentationState state, AnnouncementMediaPresentation media,
                                             AnnouncementPanelActions actions, bool scrollsContent, QWidget* parent)
    : QWidget(parent), item_(std::move(item)), state_(state), media_(std::move(media)), actions_(std::move(actions)),
      scrollsContent_(scrollsContent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    card_ = new Card(this);
    card_->setObjectName("announcement-panel-card");
    outer->addWidget(card_);
    // Return is the default-action key wherever the focus is inside the panel.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (actions_.done) actions_.done();
        });
    }
    // This first run also creates the three slots, and it needs card_ to be in place.
    rebuild();
}

// Null while the media is anything but a video.
AnnouncementVideoView* AnnouncementPanelView::videoView() const { return video_.data(); }

void AnnouncementPanelView::setItem(const AnnouncementItem& item) {
    // The early return does more than save work: a rebuild makes new labels and a new scroll area,
    // so the scroll position and any selected text would be lost for an unchanged item.
    if (item == item_) return;
    item_ = item;
    rebuild();
}

void AnnouncementPanelView::setState(const AnnouncementPresentationState& state) {
    if (state == state_) return;
    state_ = state;
    rebuild();
}

void AnnouncementPanelView::setMedia(const AnnouncementMediaPresentation& media) {
    // A download that moves from 0.41 to 0.42 is a different value and rebuilds the whole panel,
    // so keyboard focus relies on replaceContents() to last through it.
    if (media == media_) return;
    media_ = media;
    rebuild();
}

void AnnouncementPanelView::setActions(AnnouncementPanelActions actions) {
    // Functions cannot be compared, so there is no early return here. The rebuild is needed
    // because whether a button exists or is enabled is decided when it is built.
    actions_ = std::move(actions);
    rebuild();
}

void AnnouncementPanelView::setAnnouncementPalette(const AnnouncementPalette& palette) {
    if (palette == palette_) return;
    palette_ = palette;
    rebuild();
}

void AnnouncementPanelView::rebuild() {
    // The constructor stores a Card in card_, which this cast relies on.
    auto* card = static_cast<Card*>(card_);
    card->setPaletteValue(palette_);
    // Child widgets inherit this palette, which is how the check box and the push buttons get the
    // scheme's colours.
    card->setPalette(palette_.qtPalette());
    // The slots are made once and keep their place in the layout; later rebuilds only exchange the
    // child inside each.
    if (headerSlot_ == nullptr) {
        auto* layout = new QVBoxLayout(card);
        layout->setContentsMargins(0, 0, 0, 0);
        // The card paints the dividers into the one point between the bars and the column.
        layout->setSpacing(1);
        for (QWidget** slot : {&headerSlot_, &contentSlot_, &footerSlot_}) {
            *slot = new QWidget(card);
            auto* slotLayout = new QVBoxLayout(*slot);
            slotLayout->setContentsMargins(0, 0, 0, 0);
            // The content slot takes the spare height, while the bars keep their own.
            layout->addWidget(*slot, slot == &contentSlot_ ? 1 : 0);
        }
        card->setBars(headerSlot_, footerSlot_);
    }
    // An inline video of the same file survives the rebuild, player and all (`buildMedia` moves
    // it into the new column).
    const auto* video = std::get_if<AnnouncementMediaPresentation::Video>(&media_.value);
    // Clearing the pointer only forgets the view. It is still a child of the old column and is
    // deleted along with it.
    if (video_ != nullptr && (video == nullptr || video_->filePath() != video->filePath)) video_ = nullptr;
    replaceContents(*headerSlot_, header_, buildHeader(headerSlot_));
    // buildContent() runs as an argument, before replaceContents() lets go of the old column. A
    // kept video view has therefore moved to the new column by the time its former parent is
    // marked for deletion.
    replaceContents(*contentSlot_, content_, buildContent(contentSlot_));
    replaceContents(*footerSlot_, footer_, buildFooter(footerSlot_));
}

QWidget* AnnouncementPanelView::buildHeader(QWidget* parent) {
    auto* bar = new QWidget(parent);
    bar->setObjectName("announcement-panel-header");
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(static_cast<int>(palette_.panelPadding), 12, static_cast<int>(palette_.panelPadding), 12);
    row->addWidget(plainLabel(tr("News & Announcements"), palette_.font(KORVELTextStyle::headline), palette_.qtPalette().color(QPalette::WindowText), bar));
    row->addStretch(1);
    // buildFooter() uses the same limit for its paging buttons, so the count and the buttons
    // appear together.
    if (state_.total >= 2) {
        QLabel* position = plainLabel(tr("%1 of %2").arg(state_.position).arg(state_.total), palette_.font(KORVELTextStyle::caption),
                                      palette_.secondaryForeground(), bar);
        position->setObjectName("announcement-panel-position");
        row->addWidget(position);
    }
    return bar;
}

QWidget* AnnouncementPanelView::buildContent(QWidget* parent) {
    // The column starts without a parent because it ends either directly in the slot or in the
    // scroll area, which takes ownership in setWidget().
    auto* column = new QWidget();
    column->setObjectName("announcement-panel-column");
    auto* stack = new QVBoxLayout(column);
    const int padding = static_cast<int>(palette_.panelPadding);
    stack->setContentsMargins(padding, padding, padding, padding);
    stack->setSpacing(14);
    // Null stands for no media, and skipping it leaves no empty gap at the top.
    if (QWidget* media = buildMedia(column)) stack->addWidget(media);
    if (item_.title) {
        auto* title = new AnnouncementHeadingLabel(qt(*item_.title), column);
        title->setObjectName("announcement-panel-title");
        title->setFont(palette_.font(KORVELTextStyle::title2, KORVELFontWeight::semibold));
        title->setWordWrap(true);
        stack->addWidget(title);
    }
    stack->addWidget(buildMetaRow(column), 0, Qt::AlignLeft);
    if (item_.message) {
        // Plain text means that markup in a message is shown as typed.
        QLabel* message = plainLabel(qt(*item_.message), palette_.font(KORVELTextStyle::body), palette_.qtPalette().color(QPalette::WindowText), column);
        message->setObjectName("announcement-panel-message");
        message->setWordWrap(true);
        message->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        stack->addWidget(message);
    }
    if (item_.link) stack->addWidget(buildLink(column), 0, Qt::AlignLeft);
    // The stretch keeps the content at the top when the slot is taller than it.
    stack->addStretch(1);
    if (!scrollsContent_) {
        column->setParent(parent);
        return column;
    }
    auto* scroll = new QScrollArea(parent);
    scroll->setObjectName("announcement-panel-scroll");
    scroll->setFrameShape(QFrame::NoFrame);
    // The column follows the width of the viewport, so long text wraps and no horizontal scroll
    // bar is needed.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    column->setAutoFillBackground(false);
    scroll->setWidget(column);
    return scroll;
}

QWidget* AnnouncementPanelView::buildMedia(QWidget* parent) {
    const double radius = palette_.cornerRadius * 0.6;
    // The branch is chosen by type at compile time. The last one has no test of its own: it serves
    // Failed, and a case added to the variant later would also end up there.
    return std::visit(
        [&](const auto& media) -> QWidget* {
            using Case = std::decay_t<decltype(media)>;
            if constexpr (std::is_same_v<Case, AnnouncementMediaPresentation::None>) {
                return nullptr;
            } else if constexpr (std::is_same_v<Case, AnnouncementMediaPresentation::Image>) {
                auto* image = new ImageView(media.image, radius, parent);
                image->setObjectName("announcement-panel-image");
                // The two sides differ in type, so the conditional yields a temporary, which the
                // const reference keeps alive for the next line. The text comes from the item, not
                // from the media value.
                const auto& alt = item_.image ? item_.image->altText : std::nullopt;
                image->setAccessibleName(alt ? qt(*alt) : QStringLiteral("Announcement image"));
                return image;
            } else if constexpr (std::is_same_v<Case, AnnouncementMediaPresentation::Video>) {
                if (video_ != nullptr && video_->filePath() == media.filePath) {
                    // The view was made with an earlier palette, so it gets the current one before
                    // it moves.
                    video_->setAnnouncementPalette(palette_);
                    video_->moveTo(parent);
                    return video_.data();
                }
                video_ = new AnnouncementVideoView(media.filePath, palette_, {}, parent);
                return video_.data();
            } else if constexpr (std::is_same_v<Case, AnnouncementMediaPresentation::Placeholder>) {
                if (media.kind == QLatin1String("video")) return buildVideoPlaceholder(media, parent);
                return buildImagePlaceholder(media, parent);
            } else {
                return buildFailed(parent);
            }
        },
        media_.value);
}

QWidget* AnnouncementPanelView::buildVideoPlaceholder(const AnnouncementMediaPresentation::Placeholder& placeholder, QWidget* parent) {
    auto* frame = new AnnouncementMediaFrame(palette_.cornerRadius * 0.6, QColor::fromRgbF(0, 0, 0, 0.85), palette_.border, 220, parent);
    frame->setObjectName("announcement-panel-video-placeholder");
    auto* layout = new QVBoxLayout(frame);
    QPushButton* button = nullptr;
    const QFont caption = palette_.font(KORVELTextStyle::caption);
    const QColor captionColour(255, 255, 255, 204);
    if (!placeholder.progress) {
        button = makeSymbolButton("play.circle.fill", 44, placeholder.altText.value_or(QStringLiteral("Play video")), caption, frame);
        // The caption may show the alt text, but the spoken name stays with what a click does.
        button->setAccessibleName(tr("Play video"));
    } else {
        button = makeContentButton(frame);
        auto* stack = new QVBoxLayout(button);
        // Margins and spacing match those in makeSymbolButton(), so both faces of the placeholder
        // are laid out alike.
        stack->setContentsMargins(12, 8, 12, 8);
        stack->setSpacing(8);
        QProgressBar* bar = progressBar(*placeholder.progress, Qt::white, button);
        bar->setAttribute(Qt::WA_TransparentForMouseEvents);
        QLabel* text = plainLabel(tr("Loading video…"), caption, captionColour, button);
        text->setAttribute(Qt::WA_TransparentForMouseEvents);
        stack->addWidget(bar, 0, Qt::AlignHCenter);
        stack->addWidget(text, 0, Qt::AlignHCenter);
        button->setAccessibleName(tr("Loading video"));
    }
    button->setObjectName("announcement-panel-load-video");
    // A running download disables the button, so a click cannot ask for the same video twice.
    button->setEnabled(!placeholder.progress && static_cast<bool>(actions_.loadVideo));
    connect(button, &QPushButton::clicked, this, [this] {
        if (actions_.loadVideo) actions_.loadVideo();
    });
    layout->addWidget(button, 0, Qt::AlignCenter);
    return frame;
}

QWidget* AnnouncementPanelView::buildImagePlaceholder(const AnnouncementMediaPresentation::Placeholder& placeholder, QWidget* parent) {
    auto* frame = new AnnouncementMediaFrame(palette_.cornerRadius * 0.6, palette_.raisedSurface, palette_.border, 180, parent);
    frame->setObjectName("announcement-panel-image-placeholder");
    auto* layout = new QVBoxLayout(frame);
    layout->addStretch(1);
    auto* stack = new QVBoxLayout();
    stack->setSpacing(6);
    const QColor secondary = palette_.secondaryForeground();
    if (!placeholder.progress) {
        auto* symbol = new QLabel(frame);
        SymbolIcon::assign(*symbol, "photo", 28, secondary);
        stack->addWidget(symbol, 0, Qt::AlignHCenter);
    } else {
        stack->addWidget(progressBar(*placeholder.progress, palette_.accent, frame), 0, Qt::AlignHCenter);
    }
    stack->addWidget(plainLabel(placeholder.altText.value_or(QStringLiteral("Image")), palette_.font(KORVELTextStyle::caption), secondary, frame), 0,
                     Qt::AlignHCenter);
    if (!placeholder.progress && actions_.loadImage) {
        auto* load = new QPushButton(tr("Load Image"), frame);
        load->setObjectName("announcement-panel-load-image");
        connect(load, &QPushButton::clicked, this, [this] {
            if (actions_.loadImage) actions_.loadImage();
        });
        stack->addWidget(load, 0, Qt::AlignHCenter);
    }
    layout->addLayout(stack);
    layout->addStretch(1);
    return frame;
}

QWidget* AnnouncementPanelView::buildFailed(QWidget* parent) {
    auto* frame = new AnnouncementMediaFrame(palette_.cornerRadius * 0.6, palette_.raisedSurface, palette_.border, 180, parent);
    frame->setObjectName("announcement-panel-media-failed");
    auto* layout = new QVBoxLayout(frame);
    layout->addStretch(1);
    auto* stack = new QVBoxLayout();
    stack->setSpacing(8);
    const QColor secondary = palette_.secondaryForeground();
    auto* label = new QWidget(frame);
    auto* labelRow = new QHBoxLayout(label);
    labelRow->setContentsMargins(0, 0, 0, 0);
    labelRow->setSpacing(6);
    auto* symbol = new QLabel(label);
    const QFont caption = palette_.font(KORVELTextStyle::caption);
    // Taking the size from the caption's font lets the symbol grow with the palette's font scale.
    SymbolIcon::assign(*symbol, "exclamationmark.triangle", QFontMetrics(caption).height(), secondary);
    labelRow->addWidget(symbol);
    labelRow->addWidget(plainLabel(tr("Media unavailable"), caption, secondary, label));
    stack->addWidget(label, 0, Qt::AlignHCenter);
    // Failed does not say what kind of media it was, so the loaders decide: the image loader wins
    // when both are set, and without either there is no Retry button.
    const std::function<void()>& loader = actions_.loadImage ? actions_.loadImage : actions_.loadVideo;
    if (loader) {
        auto* retry = new QPushButton(tr("Retry"), frame);
        retry->setObjectName("announcement-panel-retry");
        // Only the choice of loader is captured, so the click runs whatever function actions_
        // holds at that moment.
        const bool image = static_cast<bool>(actions_.loadImage);
        connect(retry, &QPushButton::clicked, this, [this, image] {
            const std::function<void()>& load = image ? actions_.loadImage : actions_.loadVideo;
            if (load) load();
        });
        stack->addWidget(retry, 0, Qt::AlignHCenter);
    }
    layout->addLayout(stack);
    layout->addStretch(1);
    return frame;
}

QWidget* AnnouncementPanelView::buildMetaRow(QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName("announcement-panel-meta");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    const QColor secondary = palette_.secondaryForeground();
    QLabel* date = plainLabel(announcementLongDate(item_.publishedAt), palette_.font(KORVELTextStyle::caption), secondary, row);
    date->setObjectName("announcement-panel-date");
    layout->addWidget(date);
    const QFont badgeFont = palette_.font(KORVELTextStyle::caption2, KORVELFontWeight::semibold);
    // The secondary colour is translucent. The badge draws its text in the tint itself and sets
    // its own opacity for the capsule, so it is given the opaque colour.
    QColor neutral = secondary;
    neutral.setAlphaF(1.0);
    auto badge = [&](const char* text, const QColor& tint) {
        auto* label = new Badge(QString::fromUtf8(text), badgeFont, tint, row);
        label->setObjectName("announcement-panel-badge");
        layout->addWidget(label);
    };
    // The badges do not exclude one another; an expired, important, read item shows all three in
    // this order.
    if (state_.isExpired) badge("Expired", neutral);
    if (item_.priority == AnnouncementPriority::high) badge("Important", palette_.accent);
    if (state_.isRead) badge("Read", neutral);
    return row;
}

QWidget* AnnouncementPanelView::buildLink(QWidget* parent) {
    // Requires a link on the item, which buildContent() checks before the call.
    const AnnouncementLink& link = *item_.link;
    // The host stands beside the label, so the reader sees where the link leads whatever the label
    // says.
    const QString host = qt(link.destinationHost());
    QPushButton* button = makeContentButton(parent);
    button->setObjectName("announcement-panel-link");
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(6);
    QLabel* label = plainLabel(qt(link.label), palette_.font(KORVELTextStyle::body, KORVELFontWeight::medium), palette_.accent, button);
    QLabel* destination = plainLabel(tr("— %1").arg(host), palette_.font(KORVELTextStyle::caption), palette_.secondaryForeground(), button);
    auto* symbol = new QLabel(button);
    SymbolIcon::assign(*symbol, "arrow.up.right.square", QFontMetrics(palette_.font(KORVELTextStyle::caption)).height(), palette_.accent);
    for (QLabel* part : {label, destination, symbol}) {
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(part);
    }
    // Passing both values to one arg() call fills the places in a single pass, so a label that
    // contains %2 is not itself filled in.
    button->setAccessibleName(tr("%1, opens %2 in your browser").arg(qt(link.label), host));
    // The address is captured by value, so this button opens the link it was built to show even if
    // item_ has changed since.
    const QString url = qt(link.url);
    connect(button, &QPushButton::clicked, this, [this, url] {
        if (actions_.openLink) actions_.openLink(url);
    });
    return button;
}

QWidget* AnnouncementPanelView::buildFooter(QWidget* parent) {
    auto* bar = new QWidget(parent);
    bar->setObjectName("announcement-panel-footer");
    auto* row = new QHBoxLayout(bar);
    const int padding = static_cast<int>(palette_.panelPadding);
    row->setContentsMargins(padding, 12, padding, 12);
    suppress_ = new QCheckBox(tr("Don’t show this announcement again"), bar);
    suppress_->setObjectName("announcement-panel-suppress");
    suppress_->setFont(palette_.font(KORVELTextStyle::callout));
    suppress_->setChecked(state_.isSuppressed);
    // setChecked() does not emit clicked(), so applying the stored state is not reported as a
    // choice by the user.
    connect(suppress_, &QCheckBox::clicked, this, &AnnouncementPanelView::suppressionToggled);
    row->addWidget(suppress_);
    row->addStretch(1);
    auto button = [&](const QString& title, const char* name, const std::function<void()>& action) {
        auto* push = new QPushButton(title, bar);
        push->setObjectName(QString::fromLatin1(name));
        push->setEnabled(static_cast<bool>(action));
        row->addWidget(push);
        return push;
    };
    if (state_.total >= 2) {
        connect(button(tr("Previous"), "announcement-panel-previous", actions_.previous), &QPushButton::clicked, this, [this] {
            if (actions_.previous) actions_.previous();
        });
        connect(button(tr("Next"), "announcement-panel-next", actions_.next), &QPushButton::clicked, this, [this] {
            if (actions_.next) actions_.next();
        });
    }
    QPushButton* done = button(tr("Done"), "announcement-panel-done", actions_.done);
    // Overrides the helper, which disables a button without an action. Done stays enabled, and a
    // click without a callback does nothing.
    done->setEnabled(true);
    // A default button answers Return only inside a dialog; the shortcuts from the constructor
    // cover the panel anywhere else.
    done->setDefault(true);
    connect(done, &QPushButton::clicked, this, [this] {
        if (actions_.done) actions_.done();
    });
    return bar;
}

void AnnouncementPanelView::suppressionToggled(bool checked) {
    // The callback may call setState(), which replaces suppress_, or may destroy the panel. A
    // guarded pointer to the clicked box lets the code below notice both.
    QPointer<QCheckBox> box = suppress_;
    if (actions_.toggleSuppressed) actions_.toggleSuppressed(checked);
    // The box shows the latest state, never the click: a caller that does not pass a new state
    // sees it unchanged.
    if (box != nullptr && box == suppress_) {
        const QSignalBlocker blocker(box.data());
        // With isSuppressed false, a click ticks the box and reports true; if no new state arrived
        // during the callback, the tick is taken back here. The blocker keeps that from being
        // signalled as another change.
        box->setChecked(state_.isSuppressed);
    }
}

}  // namespace korvel
