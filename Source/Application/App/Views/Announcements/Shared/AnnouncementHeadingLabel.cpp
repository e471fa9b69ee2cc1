/*
 * Makes the label appear as a heading by giving Qt an accessibility factory, installed when the
 * first label is constructed.
 */
#include "Views/Announcements/Shared/AnnouncementHeadingLabel.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace korvel {

namespace {

class HeadingAccessible final : public QAccessibleWidget {
public:
    explicit HeadingAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Heading) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name) {
            const QString name = widget()->accessibleName();
            // An accessible name set on the widget wins over the label's text.
            return name.isEmpty() ? static_cast<const QLabel*>(widget())->text() : name;
        }
        return QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface* headingFactory(const QString& className, QObject* object) {
    // Other classes get a null result, which lets Qt go on to its other factories.
    if (className == QLatin1String(AnnouncementHeadingLabel::staticMetaObject.className()) && object->isWidgetType()) {
        return new HeadingAccessible(static_cast<QWidget*>(object));
    }
    return nullptr;
}

}  // namespace

AnnouncementHeadingLabel::AnnouncementHeadingLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    // The static initialiser runs once per process, so further labels do not install the factory
    // again.
    static const bool installed = [] {
        QAccessible::installFactory(headingFactory);
        return true;
    }();
    (void)installed;
    setTextFormat(Qt::PlainText);
    setText(text);
}

}  // namespace korvel
