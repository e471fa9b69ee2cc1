#pragma once

#include <QLabel>

namespace korvel {

// A plain-text label that assistive technologies read as a heading (`QAccessible::Heading`),
// named by its text. Main thread only.
class AnnouncementHeadingLabel final : public QLabel {
    Q_OBJECT

public:
    explicit AnnouncementHeadingLabel(const QString& text, QWidget* parent = nullptr);
};

}  // namespace korvel
