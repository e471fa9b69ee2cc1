#pragma once

#include <QString>
#include <QWidget>

#include <string_view>

class QHBoxLayout;
class QLabel;

namespace korvel {

// An empty or unavailable state filling the room it is given: a large symbol, a title, one
// plain-text description and an optional row of buttons, centred. Assistive technologies read the title and description as one
// element. Main thread only.
class ContentUnavailableView final : public QWidget {
    Q_OBJECT

public:
    ContentUnavailableView(const QString& title, std::string_view symbol, const QString& description, QWidget* parent = nullptr);

    QLabel* symbol() const { return symbol_; }
    QLabel* title() const { return title_; }
    QLabel* description() const { return description_; }
    void setDescription(const QString& description);
    // Adds a button to the row under the description, in the order given.
    void addAction(QWidget* button);

private:
    void updateAccessibleName();

    QLabel* symbol_;
    QLabel* title_;
    QLabel* description_;
    QWidget* actions_;
    QHBoxLayout* actionsLayout_;
};

}  // namespace korvel
