#include "Views/Shell/SymbolIcon.h"

#include <QAbstractButton>
#include <QEvent>
#include <QApplication>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QSvgRenderer>
#include <QWidget>

#include <array>
#include <functional>
#include <string>
#include <utility>

namespace korvel::SymbolIcon {

namespace {

// Symbols with a counterpart in the freedesktop icon naming specification.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> themeNames{{
    {"exclamationmark.triangle", "dialog-warning"},
    {"exclamationmark.triangle.fill", "dialog-warning"},
    {"info.circle", "dialog-information"},
    {"xmark", "window-close"},
    {"folder", "folder"},
    {"folder.badge.plus", "folder-new"},
    {"plus", "list-add"},
    {"paperclip", "mail-attachment"},
    {"stop.fill", "media-playback-stop"},
    {"pause.fill", "media-playback-pause"},
    {"speaker.wave.2.fill", "audio-volume-high"},
    {"arrow.clockwise", "view-refresh"},
    {"arrow.uturn.backward", "edit-undo"},
    {"square.and.arrow.up", "document-export"},
    {"doc.richtext", "text-x-generic"},
    {"gearshape", "preferences-system"},
    {"trash", "user-trash"},
    {"magnifyingglass", "edit-find"},
    {"pencil", "document-edit"},
    {"checkmark", "object-select"},
    {"sidebar.right", "view-right-pane"},
    {"sidebar.left", "view-left-pane"},
    {"person.crop.circle", "avatar-default"},
    {"doc.on.doc", "edit-copy"},
    {"xmark.circle", "dialog-cancel"},
}};

QString resourcePath(std::string_view symbol) {
    return QStringLiteral(":/korvel/symbols/") + QString::fromUtf8(symbol.data(), static_cast<qsizetype>(symbol.size())) +
           QStringLiteral(".svg");
}

// Draws one widget's symbol in its text colour now and again at every palette change: a change of
// skin, or the widget moving under a themed root. One per widget, a child of it.
class TextColourFollower final : public QObject {
public:
    TextColourFollower(QWidget& widget, QPalette::ColorRole role, std::function<void(const QColor&)> draw)
        : QObject(&widget), widget_(widget), role_(role), draw_(std::move(draw)) {
        widget.installEventFilter(this);
    }

    void follow(QPalette::ColorRole role, std::function<void(const QColor&)> draw) {
        role_ = role;
        draw_ = std::move(draw);
        redraw();
    }
    void redraw() { draw_(widget_.palette().color(QPalette::Active, role_)); }

    static TextColourFollower* of(QWidget& widget) {
        for (QObject* child : widget.children()) {
            if (auto* follower = dynamic_cast<TextColourFollower*>(child)) return follower;
        }
        return nullptr;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &widget_ && event->type() == QEvent::PaletteChange) redraw();
        return false;
    }

private:
    QWidget& widget_;
    QPalette::ColorRole role_;
    std::function<void(const QColor&)> draw_;
};

// An explicit tint draws once; without one the symbol follows the widget's own text colour.
void drawTinted(QWidget& widget, const QColor& tint, std::function<void(const QColor&)> draw) {
    TextColourFollower* follower = TextColourFollower::of(widget);
    if (tint.isValid()) {
        delete follower;
        draw(tint);
        return;
    }
    followTextColour(widget, widget.foregroundRole(), std::move(draw));
}

QColor effectiveTint(const QColor& tint) {
    if (tint.isValid()) return tint;
    return QApplication::palette().color(QPalette::Active, QPalette::WindowText);
}

// Our images are drawn in pure black (and white for cut-outs); the black becomes the tint. A
// translucent tint (a skin's disabled text colour) draws the whole image at its opacity, as text
// in that colour is drawn: the SVG's colour attribute carries no alpha.
QIcon drawOwnIcon(std::string_view symbol, const QColor& tint) {
    QFile file(resourcePath(symbol));
    if (!file.open(QIODevice::ReadOnly)) return QIcon();
    QByteArray svg = file.readAll();
    const QColor colour = effectiveTint(tint);
    svg.replace("#000000", colour.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) return QIcon();
    QIcon result;
    for (int size : {16, 20, 24, 32, 48, 64}) {
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(colour.alphaF());
        renderer.render(&painter);
        painter.end();
        result.addPixmap(QPixmap::fromImage(image));
    }
    return result;
}

// Each symbol and tint is drawn once: cards and rows assign the same few icons over and over.
QIcon ownIcon(std::string_view symbol, const QColor& tint) {
    static QHash<QString, QIcon> drawn;
    const QString key = QString::fromUtf8(symbol.data(), static_cast<qsizetype>(symbol.size())) + QLatin1Char('|') +
                        effectiveTint(tint).name(QColor::HexArgb);
    const auto found = drawn.constFind(key);
    if (found != drawn.constEnd()) return *found;
    QIcon made = drawOwnIcon(symbol, tint);
    drawn.insert(key, made);
    return made;
}

}  // namespace

std::optional<QString> themeName(std::string_view symbol) {
    for (const auto& [name, theme] : themeNames) {
        if (name == symbol) return QString::fromUtf8(theme.data(), static_cast<qsizetype>(theme.size()));
    }
    return std::nullopt;
}

bool hasOwnImage(std::string_view symbol) { return !symbol.empty() && QFile::exists(resourcePath(symbol)); }

// Our own drawing comes first: a desktop theme's icon keeps its own colours, so it would stay dark on
// a dark skin. The theme serves only symbols we do not draw.
QIcon icon(std::string_view symbol, const QColor& tint) {
    if (hasOwnImage(symbol)) return ownIcon(symbol, tint);
    if (const auto theme = themeName(symbol); theme && QIcon::hasThemeIcon(*theme)) return QIcon::fromTheme(*theme);
    return QIcon();
}

void followTextColour(QWidget& widget, QPalette::ColorRole role, std::function<void(const QColor&)> draw) {
    if (TextColourFollower* follower = TextColourFollower::of(widget)) {
        follower->follow(role, std::move(draw));
        return;
    }
    (new TextColourFollower(widget, role, std::move(draw)))->redraw();
}

void assign(QAbstractButton& button, std::string_view symbol, const QColor& tint) {
    button.setProperty(symbolProperty, QString::fromUtf8(symbol.data(), static_cast<qsizetype>(symbol.size())));
    drawTinted(button, tint, [&button, name = std::string(symbol)](const QColor& colour) { button.setIcon(icon(name, colour)); });
}

void assign(QLabel& label, std::string_view symbol, int pixelSize, const QColor& tint) {
    label.setProperty(symbolProperty, QString::fromUtf8(symbol.data(), static_cast<qsizetype>(symbol.size())));
    drawTinted(label, tint, [&label, name = std::string(symbol), pixelSize](const QColor& colour) {
        label.setPixmap(icon(name, colour).pixmap(pixelSize, pixelSize));
    });
}

QString symbolOf(const QObject& object) { return object.property(symbolProperty).toString(); }

}  // namespace korvel::SymbolIcon
