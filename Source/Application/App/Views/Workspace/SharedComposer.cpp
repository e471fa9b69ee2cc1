/*
 * Builds the widgets at the foot of a Session once, in the constructor, and afterwards only
 * updates them. Changes signalled by the view model run refresh(), which reads the archived state,
 * the running request and the guidance line afresh. The details, the editor and the send control
 * are handed the view model themselves, so refresh() feeds just the progress area and the guidance
 * row. Colours are looked up at paint time, whereas the padding is fixed at construction.
 */
#include "Views/Workspace/SharedComposer.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Workspace/ComposerDetailsView.h"
#include "Views/Workspace/PendingSubmissionCards.h"
#include "Views/Workspace/AttachmentAwareTextEditor.h"
#include "Views/Workspace/SendControlButton.h"
#include "Views/Workspace/SessionMessageEditor.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

namespace {

// The box of the message editor: the raised surface in a rounded rectangle with the border.
class EditorBox final : public QWidget {
public:
    explicit EditorBox(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("message-editor-box"));
        setMinimumHeight(78);
        setMaximumHeight(130);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const KORVELTheme theme = KORVELThemedRoot::themeFor(this);
        // The skin's radius is scaled down but kept at 8 or more: a corner radius of 10 gives 7.2
        // and so 8, one of 20 gives 14.4.
        const double radius = std::max(8.0, 0.72 * theme.cornerRadius);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // The pen is 1 wide and centred on the path, so the half-point inset keeps the whole
        // stroke inside the widget instead of clipping its outer half.
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
        painter.fillPath(path, theme.raisedSurface);
        painter.setPen(QPen(theme.border, 1));
        painter.drawPath(path);
    }
};

}  // namespace

SharedComposer::SharedComposer(SessionWorkspaceViewModel& view, QWidget* parent) : QWidget(parent), view_(view) {
    setObjectName(QStringLiteral("session-composer"));
    // Read from the parent and cut to a whole number, so 12.8 becomes 12.
    const int padding = static_cast<int>(KORVELThemedRoot::themeFor(parent).panelPadding);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(padding, padding, padding, padding);
    // Holds all the controls, so that one setEnabled() call reaches them while this widget goes on
    // painting the surface behind.
    content_ = new QWidget(this);
    outer->addWidget(content_);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    details_ = new ComposerDetailsView(view_, content_);
    column->addWidget(details_);
    progress_ = new ActiveRequestProgressArea(content_);
    column->addWidget(progress_);

    auto* box = new EditorBox(content_);
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(4, 4, 4, 4);
    editor_ = new SessionMessageEditor(view_, box);
    boxLayout->addWidget(editor_, 0, Qt::AlignTop);
    column->addWidget(box);

    auto* bottom = new QHBoxLayout;
    guidance_ = new QWidget(content_);
    guidance_->setObjectName(QStringLiteral("composer-guidance"));
    auto* line = new QHBoxLayout(guidance_);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    guidanceIcon_ = new QLabel(guidance_);
    line->addWidget(guidanceIcon_);
    guidanceText_ = new StyledLabel(QString(), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, guidance_);
    // Keeps Qt from detecting markup in the text, so a guidance line containing tags shows them
    // literally.
    guidanceText_->setTextFormat(Qt::PlainText);
    line->addWidget(guidanceText_, 1);
    bottom->addWidget(guidance_, 1);
    // Keeps the send control at the trailing end while no line shows.
    bottom->addStretch();
    send_ = new SendControlButton(view_, content_);
    send_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    bottom->addWidget(send_, 0, Qt::AlignVCenter);
    column->addLayout(bottom);

    // Keyboard order: the details, the editor, then the send control.
    setTabOrder(editor_->editor(), send_);

    // Comes after the children are built, since refresh() dereferences them. The direct call below
    // sets the first state without waiting for a change.
    subscription_ = view_.changes().observe([this] { refresh(); });
    refresh();
}

void SharedComposer::refresh() {
    content_->setEnabled(!view_.currentSession().isArchived);
    progress_->bind(view_.activeRequestProgress());
    const std::optional<SessionWorkspaceViewModel::GuidanceLine> line = view_.composerGuidance();
    guidance_->setVisible(line.has_value());
    // The hidden row keeps its former text, name and icon until the next line replaces them.
    if (!line) return;
    // The fallback also clears the identifier an earlier line may have left as the name.
    guidance_->setObjectName(line->identifier.empty() ? QStringLiteral("composer-guidance") : QString::fromStdString(line->identifier));
    guidanceText_->setText(QString::fromStdString(line->text));
    guidance_->setAccessibleName(guidanceText_->text());
    // The icon is assigned again just when the symbol differs, so refreshes that change only the
    // text leave it alone.
    if (line->symbol != guidanceSymbol_) {
        guidanceSymbol_ = line->symbol;
        SymbolIcon::assign(*guidanceIcon_, guidanceSymbol_, 14);
    }
}

void SharedComposer::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), KORVELThemedRoot::themeFor(this).composerSurface);
}

}  // namespace korvel
