#pragma once

#include <QWidget>

class QHBoxLayout;
class QLabel;

namespace korvel {

// A placeholder for a place with nothing to show: a large symbol, a bold title, a line of
// description in the secondary colour and an optional row of buttons, centred in all the room it
// is given. Main thread only.
class ContentUnavailableView final : public QWidget {
    Q_OBJECT

public:
    ContentUnavailableView(const char* symbol, const QString& title, const QString& description, QWidget* parent = nullptr);

    QLabel* title() const { return title_; }
    QLabel* description() const { return description_; }
    // Adds a button to the row under the description, in the order given.
    void addAction(QWidget* button);

protected:
    void changeEvent(QEvent* event) override;

private:
    void restyle();

    QLabel* symbol_;
    QLabel* title_;
    QLabel* description_;
    QWidget* actions_;
    QHBoxLayout* actionsLayout_;
};

}  // namespace korvel
