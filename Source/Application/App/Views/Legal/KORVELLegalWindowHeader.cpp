#include "Views/Legal/KORVELLegalWindowHeader.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "Views/Shell/StyledLabel.h"

namespace korvel {

namespace {

// Outside a dialog a default button hears Return only while it has the focus. Watching the
// window's content, this hears the keys its focused descendant left unused (a text field that
// takes Return keeps it), so Return, Enter and Escape press "Done" wherever the focus is.
class DoneKeys final : public QObject {
public:
    explicit DoneKeys(QPushButton* done) : QObject(done), done_(done) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress || done_.isNull()) return QObject::eventFilter(watched, event);
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool plain = (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
        const bool closes = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Escape;
        if (!plain || !closes || !done_->isEnabled() || !done_->isVisible()) return QObject::eventFilter(watched, event);
        done_->click();
        return true;
    }

private:
    QPointer<QPushButton> done_;
};

}  // namespace

QPushButton* addLegalWindowHeader(QVBoxLayout& layout, const QString& title, std::function<void()> close) {
    auto* header = new QHBoxLayout;
    header->setContentsMargins(14, 14, 14, 14);
    auto* heading = new StyledLabel(title, KORVELTextStyle::title2, KORVELFontWeight::semibold);
    heading->setObjectName("legal-window-title");
    header->addWidget(heading);
    header->addStretch(1);
    auto* done = new QPushButton(QObject::tr("Done"));
    done->setObjectName("legal-window-done");
    done->setDefault(true);
    done->setAutoDefault(true);
    QObject::connect(done, &QPushButton::clicked, done, [close = std::move(close)] {
        if (close) close();
    });
    header->addWidget(done);
    layout.addLayout(header);
    if (QWidget* content = layout.parentWidget()) content->installEventFilter(new DoneKeys(done));

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    layout.addWidget(divider);
    return done;
}

}  // namespace korvel
