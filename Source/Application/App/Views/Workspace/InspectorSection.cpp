/*
 * Turns inspector items into widgets and shows them beneath a collapsible header on a painted
 * card. The owner pushes content through bind(), which compares it with what was bound last and
 * rebuilds the body when the items changed or the section opens without one. A click on the header
 * does not fold the body itself: it reports the new state through toggle_, and the body follows at
 * the next bind(). Groups are built by makeInspectorItemWidget() calling itself for their
 * children.
 */
#include "Views/Workspace/InspectorSection.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/LinkButton.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Shell/ThemedDivider.h"
#include "Views/Workspace/TranscriptTextBlock.h"

namespace korvel {

namespace {

using Item = InspectorItem;

const QColor warningOrange(0xE0, 0x7B, 0x00);

QString qt(const std::string& text) { return QString::fromStdString(text); }

KORVELTextStyle textStyle(Item::Style style) {
    switch (style) {
        case Item::Style::headline: return KORVELTextStyle::headline;
        case Item::Style::caption: return KORVELTextStyle::caption;
        case Item::Style::caption2: return KORVELTextStyle::caption2;
    }
    // Reached for a value outside the enumerators.
    return KORVELTextStyle::caption;
}

// Takes the text colour from the parent's palette, so primary and secondary follow the
// surroundings; secondary is the same colour at 68 % opacity, while the warning colour is fixed.
QColor foreground(const QWidget* parent, Item::Tone tone) {
    QColor colour = parent->palette().color(QPalette::WindowText);
    if (tone == Item::Tone::warning) return warningOrange;
    if (tone == Item::Tone::secondary) colour.setAlphaF(0.68);
    return colour;
}

// Secondary colour at 8 % under a rounded rectangle of radius 8.
class TintedPanel final : public QWidget {
public:
    explicit TintedPanel(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor tint = palette().color(QPalette::WindowText);
        tint.setAlphaF(0.08);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 8, 8);
        painter.fillPath(path, tint);
    }
};

// A text in one style; selectable texts are text blocks (they wrap anywhere and copy), the others
// labels.
QWidget* text(const std::string& value, KORVELTextStyle style, bool bold, bool monospaced, Item::Tone tone, bool selectable,
              QWidget* parent) {
    // Without bold no weight is passed, which leaves the choice to the text style.
    const QFont font = KORVELThemedRoot::typographyFor(parent).font(
        style, bold ? std::optional(KORVELFontWeight::bold) : std::nullopt,
        monospaced ? KORVELFontVariant::monospaced : KORVELFontVariant::proportional);
    QPalette palette = parent->palette();
    palette.setColor(QPalette::WindowText, foreground(parent, tone));
    if (selectable) {
        auto* block = new TranscriptTextBlock(parent);
        block->setFont(font);
        block->setPalette(palette);
        block->setText(qt(value));
        block->setAccessibleName(qt(value));
        block->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        return block;
    }
    auto* label = new QLabel(qt(value), parent);
    // QLabel would otherwise guess the format and render text that looks like markup; plain text
    // shows "<b>" as typed.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(font);
    label->setPalette(palette);
    return label;
}

// Constructing the layout with the widget installs it there, so the widget owns it and the caller
// can simply add to it.
QVBoxLayout* column(QWidget* widget, int spacing, int margin = 0) {
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(spacing);
    return layout;
}

QWidget* labelItem(const Item& item, QWidget* parent) {
    QWidget* shown = text(item.text, textStyle(item.style), item.isBold, item.isMonospaced, item.tone, item.isSelectable, parent);
    // Without a symbol the bare text is returned, with no row around it.
    if (item.symbol.empty()) return shown;
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* icon = new QLabel(row);
    // The icon takes the line height of the item's text style, so it is as tall as one line of
    // text.
    const int size = QFontMetrics(KORVELThemedRoot::typographyFor(parent).font(textStyle(item.style), std::nullopt,
                                                                                  KORVELFontVariant::proportional))
                         .height();
    SymbolIcon::assign(*icon, item.symbol, size, foreground(parent, item.tone));
    // Aligned to the top, the icon stays beside the first line when the text wraps.
    layout->addWidget(icon, 0, Qt::AlignTop);
    // The text was created under the outer parent, before it was known whether a row is needed;
    // now the row takes it over.
    shown->setParent(row);
    layout->addWidget(shown, 1);
    row->setAccessibleName(qt(item.text));
    return row;
}


// The header of a section: the symbol, the title (wrapped when the column is narrow) and a
// chevron that points down while the section is open, painted on the card; the focus ring while
// it has the keyboard focus.
class SectionHeader final : public QAbstractButton {
public:
    explicit SectionHeader(QWidget* parent) : QAbstractButton(parent) {
        // Checked means open. A click flips the state before clicked is emitted, so the signal
        // carries the new state.
        setCheckable(true);
        setFocusPolicy(Qt::StrongFocus);
        QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // The wrapped title makes the height depend on the width, so a layout has to ask
        // heightForWidth() for it.
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    void setSymbol(const std::string& symbol) {
        symbol_ = symbol;
        setProperty(SymbolIcon::symbolProperty, qt(symbol));
        update();
    }

    bool hasHeightForWidth() const override { return true; }
    // Measures the title wrapped into what chrome() leaves over, in a box so tall that the width
    // alone limits it. With a font height of 15 the chrome is 6 + 15 + 10 + 12 = 43, so a width of
    // 143 leaves 100; a title of two 15-point lines then gives 30 + 6 = 36.
    int heightForWidth(int width) const override {
        // Keeps the measuring box at least one wide when the column is narrower than the chrome.
        const int textWidth = std::max(1, width - chrome());
        const QRect bounds = fontMetrics().boundingRect(QRect(0, 0, textWidth, 100000), Qt::TextWordWrap, text());
        return std::max(bounds.height(), iconSize()) + 2 * padding;
    }
    // Prefers the width at which the whole title fits on one line.
    QSize sizeHint() const override {
        const int width = fontMetrics().horizontalAdvance(text()) + chrome();
        return {width, heightForWidth(width)};
    }
    // Asks for room for about six average characters beside the icon and chevron; a longer title
    // wraps and grows in height.
    QSize minimumSizeHint() const override { return {chrome() + fontMetrics().averageCharWidth() * 6, iconSize() + 2 * padding}; }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            // Goes through click(), so Return and Enter flip the state and emit clicked just as
            // the mouse does.
            click();
            return;
        }
        QAbstractButton::keyPressEvent(event);
    }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor ink = palette().color(QPalette::WindowText);
        const int icon = iconSize();
        const QRect area = rect().adjusted(padding, padding, -padding, -padding);
        SymbolIcon::icon(symbol_, ink).paint(&painter, QRect(area.left(), area.top(), icon, icon));
        QColor quiet = ink;
        quiet.setAlphaF(0.68);
        const int chevron = chevronSize();
        // QRect::right() is the last column inside the rectangle, hence the + 1 to make the
        // chevron end flush with it. It is centred on the icon's height: an icon of 15 and a
        // chevron of 10 put it 2 below the top.
        SymbolIcon::icon(isChecked() ? "chevron.down" : "chevron.right", quiet)
            .paint(&painter, QRect(area.right() - chevron + 1, area.top() + (icon - chevron) / 2, chevron, chevron));
        painter.setPen(ink);
        painter.setFont(font());
        // The text area is exactly the width less chrome(), the same width heightForWidth()
        // measured, so the title breaks where it was measured. A change to one has to be made in
        // the other.
        painter.drawText(area.adjusted(icon + gap, 0, -(chevron + gap), 0), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text());
        if (hasFocus()) {
            painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
            painter.setBrush(Qt::NoBrush);
            // The pen is 2 wide and straddles the outline, so an inset of 1 keeps the ring inside
            // the widget.
            painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
        }
    }

private:
    static constexpr int padding = 3;
    static constexpr int gap = 6;
    int iconSize() const { return fontMetrics().height(); }
    int chevronSize() const { return std::max(10, fontMetrics().height() * 2 / 3); }
    // The width that is not available to the title: both paddings, the icon, the chevron and the
    // gap beside each.
    int chrome() const { return 2 * padding + iconSize() + chevronSize() + 2 * gap; }

    std::string symbol_;
};

}  // namespace

// Builds the widget for one item as a child of the given parent; placing it in a layout is left to
// the caller.
QWidget* makeInspectorItemWidget(const Item& item, const InspectorItemHandlers& handlers, QWidget* parent) {
    QWidget* widget = nullptr;
    switch (item.kind) {
        case Item::Kind::row: {
            widget = new QWidget(parent);
            auto* layout = column(widget, 2);
            layout->addWidget(text(item.label, KORVELTextStyle::caption2, false, false, Item::Tone::secondary, false, widget));
            // The value is selectable and becomes a text block, while the caption above it is a
            // plain label.
            layout->addWidget(text(item.text, KORVELTextStyle::caption, false, false, Item::Tone::primary, true, widget));
            widget->setAccessibleName(qt(item.label));
            break;
        }
        case Item::Kind::textBlock: {
            widget = new TintedPanel(parent);
            auto* layout = column(widget, 0, 8);
            layout->addWidget(text(item.text, KORVELTextStyle::caption, false, true, item.tone, true, widget));
            break;
        }
        case Item::Kind::emptyState: {
            widget = new TintedPanel(parent);
            auto* layout = column(widget, 4, 8);
            layout->addWidget(text(item.label, KORVELTextStyle::caption, true, false, Item::Tone::primary, false, widget));
            layout->addWidget(text(item.text, KORVELTextStyle::caption, false, false, Item::Tone::secondary, false, widget));
            widget->setAccessibleName(qt(item.label));
            widget->setAccessibleDescription(qt(item.text));
            break;
        }
        case Item::Kind::label: widget = labelItem(item, parent); break;
        case Item::Kind::link: {
            QPushButton* button = makeLinkButton(qt(item.label), qt(item.text), KORVELTextStyle::caption, parent);
            // Parsed once, when the widget is built. Strict mode does not repair malformed text as
            // the tolerant mode would.
            const QUrl url(qt(item.text), QUrl::StrictMode);
            // The handler is copied into the connection, because the reference to the handlers
            // need not last until the click. With the button as context the connection ends with
            // it.
            QObject::connect(button, &QPushButton::clicked, button, [open = handlers.openURL, url] {
                if (open) open(url);
            });
            widget = button;
            break;
        }
        case Item::Kind::button: {
            auto* button = new QPushButton(qt(item.label), parent);
            button->setFont(KORVELThemedRoot::typographyFor(parent).font(KORVELTextStyle::caption, std::nullopt,
                                                                         KORVELFontVariant::proportional));
            if (!item.symbol.empty()) SymbolIcon::assign(*button, item.symbol);
            button->setToolTip(qt(item.tooltip));
            button->setAccessibleName(qt(item.label));
            button->setEnabled(item.isEnabled);
            button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
            button->setFocusPolicy(Qt::StrongFocus);
            // Copies the handler, the action and the attachment identifier, so a click does not
            // depend on the item still existing.
            QObject::connect(button, &QPushButton::clicked, button,
                             [perform = handlers.perform, action = item.action, id = item.attachmentID] {
                                 if (perform) perform(action, id);
                             });
            widget = button;
            break;
        }
        case Item::Kind::divider: widget = new ThemedDivider(parent); break;
        case Item::Kind::group: {
            widget = item.isCard ? static_cast<QWidget*>(new TintedPanel(parent)) : new QWidget(parent);
            auto* layout = column(widget, item.spacing, item.isCard ? 8 : 0);
            for (const Item& child : item.children) {
                QWidget* part = makeInspectorItemWidget(child, handlers, widget);
                // Buttons and links keep their own width at the left edge; with an empty alignment
                // the other parts fill the column.
                const bool compact = child.kind == Item::Kind::button || child.kind == Item::Kind::link;
                layout->addWidget(part, 0, compact ? Qt::AlignLeft : Qt::Alignment());
            }
            break;
        }
    }
    // Set after the switch, so an identifier from the item replaces a name given while the widget
    // was built.
    if (!item.identifier.empty()) widget->setObjectName(qt(item.identifier));
    return widget;
}

// The header is created once and stays; the body comes and goes with the content. Until the first
// bind() the section has a header without a title and no body.
InspectorSection::InspectorSection(InspectorItemHandlers handlers, std::function<void(bool expanded)> toggle, QWidget* parent)
    : QWidget(parent), handlers_(std::move(handlers)), toggle_(std::move(toggle)) {
    layout_ = column(this, 0, 12);
    auto* header = new SectionHeader(this);
    header->setFont(KORVELThemedRoot::typographyFor(parent).font(KORVELTextStyle::headline, std::nullopt, KORVELFontVariant::proportional));
    header_ = header;
    // A click, Space or Return: the new state goes to the owner, which binds it back.
    connect(header_, &QAbstractButton::clicked, this, [this](bool checked) {
        if (toggle_) toggle_(checked);
    });
    layout_->addWidget(header_);
}

// Both comparisons must be made before content_ is overwritten. bound_ makes the first call count
// everything as changed, even content equal to the default.
void InspectorSection::bind(const InspectorSectionContent& content) {
    const bool itemsChanged = !bound_ || content.items != content_.items;
    const bool expandedChanged = !bound_ || content.isExpanded != content_.isExpanded;
    if (!bound_ || content.title != content_.title || content.symbol != content_.symbol) {
        header_->setText(qt(content.title));
        header_->setAccessibleName(qt(content.title));
        // The cast relies on the constructor, which puts a SectionHeader there.
        static_cast<SectionHeader*>(header_)->setSymbol(content.symbol);
    }
    header_->setObjectName(qt(content.identifier));
    content_ = content;
    bound_ = true;
    if (expandedChanged) {
        // setChecked() emits toggled but not clicked, so binding a state does not call toggle_
        // again.
        header_->setChecked(content_.isExpanded);
        header_->setAccessibleDescription(content_.isExpanded ? QStringLiteral("Expanded") : QStringLiteral("Collapsed"));
    }
    // A folded section builds nothing; it builds its items when it opens.
    if (itemsChanged || (expandedChanged && content_.isExpanded && body_ == nullptr)) rebuildBody();
    // Closing hides the body, and opening again with the same items shows it without building. If
    // the items change while folded, the old body is dropped and the next opening builds a new
    // one.
    if (body_ != nullptr) body_->setVisible(content_.isExpanded);
}

void InspectorSection::rebuildBody() {
    if (body_ != nullptr) {
        layout_->removeWidget(body_);
        body_->hide();
        // A rebuild can be triggered by the click of a button inside this body, so deletion waits
        // for the event loop and the sender outlives its own signal. Hiding it keeps the old items
        // off the screen until then.
        body_->deleteLater();
        // A null body_ tells bind() that the next opening has to build one.
        body_ = nullptr;
    }
    if (!content_.isExpanded) return;
    body_ = new QWidget(this);
    body_->setObjectName(qt(content_.identifier + "-content"));
    auto* layout = column(body_, 8);
    // The gap under the header belongs to the body, so it disappears when the body is hidden.
    layout->setContentsMargins(0, 8, 0, 0);
    for (const InspectorItem& item : content_.items) {
        QWidget* widget = makeInspectorItemWidget(item, handlers_, body_);
        const bool compact = item.kind == InspectorItem::Kind::button || item.kind == InspectorItem::Kind::link;
        layout->addWidget(widget, 0, compact ? Qt::AlignLeft : Qt::Alignment());
    }
    layout_->addWidget(body_);
    // The items' controls follow the header in the Tab order, wherever the section was rebuilt.
    QWidget* previous = header_;
    for (QWidget* child : body_->findChildren<QWidget*>()) {
        // findChildren() also descends into groups and rows; labels and containers that take no
        // Tab focus are passed over.
        if ((child->focusPolicy() & Qt::TabFocus) == 0) continue;
        // Links the controls pair by pair: the header to the first, the first to the second, and
        // so on.
        QWidget::setTabOrder(previous, child);
        previous = child;
    }
}

void InspectorSection::paintEvent(QPaintEvent*) {
    // Read at each paint, so a repaint is enough to pick up another theme.
    const KORVELTheme theme = KORVELThemedRoot::themeFor(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double radius = theme.cornerRadius;
    // Leaves 1 at the top and sides and 3 at the bottom, where the shadow falls: in a section of
    // 200 by 100 the card spans 1 to 199 across and 1 to 97 down.
    const QRectF card = QRectF(rect()).adjusted(1, 1, -1, -3);
    if (theme.shadowRadius > 0 && theme.shadowOpacity > 0) {
        // A soft shadow two points below: a few widening rings, fading out.
        const int rings = 3;
        // Painted from the widest ring inwards, so the layers add up to the darkest tone next to
        // the card. With a shadow opacity of 0.2 the outermost ring spreads 1.8 at alpha 12 (51 /
        // 4) and the innermost 0.6 at alpha 25 (51 / 2).
        for (int ring = rings; ring >= 1; --ring) {
            QPainterPath shadow;
            const double spread = ring * 0.6;
            shadow.addRoundedRect(card.translated(0, 2).adjusted(-spread, -spread, spread, spread), radius + spread, radius + spread);
            painter.fillPath(shadow, QColor(0, 0, 0, static_cast<int>(255 * theme.shadowOpacity / (ring + 1))));
        }
    }
    QPainterPath path;
    path.addRoundedRect(card, radius, radius);
    // Covers the part of the shadow that lies beneath the card, and comes before the border so
    // that the line stays whole.
    painter.fillPath(path, theme.raisedSurface);
    painter.setPen(QPen(theme.border, 1));
    painter.drawPath(path);
}

}  // namespace korvel
