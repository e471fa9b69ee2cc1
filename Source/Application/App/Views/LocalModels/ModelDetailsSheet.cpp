/*
 * Lays out a fixed header over a scrolling column and reports where its parts ended up.
 * Construction builds the widget tree with just the note in the column, and setBlock later swaps
 * the caller's widget into the slot beneath it. Show, resize and layout events of the sheet, and
 * moves and resizes of the two watched children, lead to scheduleMeasurement, whose posted call
 * runs measure. Without an observer that path ends at once and the event filters are not
 * installed.
 */
#include "Views/LocalModels/ModelDetailsSheet.h"
#include "Views/Shell/PostOnce.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/VerticalScrollArea.h"

namespace korvel {

ModelDetailsSheet::ModelDetailsSheet(std::string modelID, QSize size, LayoutObserver layoutObserver, QWidget* parent)
    : QDialog(parent), modelID_(std::move(modelID)), layoutObserver_(std::move(layoutObserver)) {
    setObjectName("model-details-sheet");
    setWindowTitle(tr("Model details"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(size);
    if (parent != nullptr) {
        // A dialog is a window, and by default Qt does not pass a parent's palette or font on to
        // windows. Both are taken once here, so later changes on the parent do not follow.
        setPalette(parent->palette());
        setFont(parent->font());
    }

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(20, 20, 20, 20);
    auto* title = new StyledLabel(tr("Model details"), KORVELTextStyle::title2, KORVELFontWeight::semibold, StyledLabel::Tone::primary, this);
    header->addWidget(title, 0, Qt::AlignVCenter);
    header->addStretch(1);
    done_ = new QPushButton(tr("Done"), this);
    done_->setObjectName("close-model-details");
    done_->setAutoDefault(false);
    connect(done_, &QPushButton::clicked, this, &QDialog::reject);
    header->addWidget(done_, 0, Qt::AlignVCenter);
    column->addLayout(header);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    column->addWidget(divider);

    scroll_ = makeVerticalScrollArea(this);
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->viewport()->setAutoFillBackground(false);
    content_ = new QWidget;
    content_->setObjectName("model-details-content");
    content_->setAutoFillBackground(false);
    contentLayout_ = new QVBoxLayout(content_);
    contentLayout_->setContentsMargins(22, 22, 22, 22);
    contentLayout_->setSpacing(18);
    auto* noteLabel = new StyledLabel(QString::fromUtf8(note), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, content_);
    noteLabel->setObjectName("model-details-note");
    noteLabel->setWordWrap(true);
    contentLayout_->addWidget(noteLabel);
    // The stretch stays last and takes any spare height, so the note and a short block keep to the
    // top.
    contentLayout_->addStretch(1);
    scroll_->setWidget(content_);
    column->addWidget(scroll_, 1);

    if (layoutObserver_) {
        done_->installEventFilter(this);
        content_->installEventFilter(this);
    }
}

// The column holds the note at index 0, the block at 1 and the stretch last. The early return
// matters: setting the current block again would otherwise schedule its own deletion. Null just
// empties the slot.
void ModelDetailsSheet::setBlock(QWidget* block) {
    if (block_ == block) return;
    if (block_ != nullptr) {
        contentLayout_->removeWidget(block_);
        block_->deleteLater();
    }
    block_ = block;
    if (block_ != nullptr) contentLayout_->insertWidget(1, block_);
}

void ModelDetailsSheet::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), KORVELThemedRoot::themeFor(this).canvas); }

bool ModelDetailsSheet::event(QEvent* event) {
    const bool handled = QDialog::event(event);
    switch (event->type()) {
        case QEvent::Show:
        case QEvent::Resize:
        case QEvent::LayoutRequest:
            scheduleMeasurement();
            break;
        default:
            break;
    }
    return handled;
}

bool ModelDetailsSheet::eventFilter(QObject* watched, QEvent* event) {
    // Scrolling moves the content widget and so schedules a measurement too, but its rect still
    // starts at (0, 0), so measure finds nothing new.
    if (event->type() == QEvent::Resize || event->type() == QEvent::Move) scheduleMeasurement();
    return QDialog::eventFilter(watched, event);
}

void ModelDetailsSheet::scheduleMeasurement() {
    if (!layoutObserver_) return;
    postOnce(this, measurementQueued_, [this] { measure(); });
}

void ModelDetailsSheet::measure() {
    std::map<std::string, QRectF> frames;
    frames["panel"] = QRectF(rect());
    frames["done"] = QRectF(QRect(done_->mapTo(this, QPoint(0, 0)), done_->size()));
    frames["content"] = QRectF(content_->rect());
    if (frames == lastFrames_) return;
    // Stored before the call, so an observer that causes another layout is compared with the map
    // it is just receiving. lastFrames_ starts empty, so the first measurement is reported.
    lastFrames_ = frames;
    layoutObserver_(frames);
}

}  // namespace korvel
