#pragma once

#include <QString>
#include <QWidget>

#include <string_view>

class QLabel;

namespace korvel {

// An empty or unavailable state filling the room it is given: a large symbol, a title and one
// plain-text description, centred. Assistive technologies read the title and description as one
// element. Main thread only.
class ContentUnavailableView final : public QWidget {
    Q_OBJECT

public:
    ContentUnavailableView(const QString& title, std::string_view symbol, const QString& description, QWidget* parent = nullptr);

    QLabel* symbol() const { return symbol_; }
    QLabel* title() const { return title_; }
    QLabel* description() const { return description_; }
    void setDescription(const QString& description);

private:
    void updateAccessibleName();

    QLabel* symbol_;
    QLabel* title_;
    QLabel* description_;
};

}  // namespace korvel
