#pragma once

#include <QWidget>

#include <string>

#include "KORVELCore/Sessions/KORVELSession.h"

class QLabel;

namespace korvel {

// What the transcript shows before a Session has anything to show: a speech-bubble symbol, "No
// Messages Yet" and one line on what to do first (restore an archived Session, send to the
// Client model, or select a model). Centred in all the room it is given. Main thread only.
class TranscriptEmptyState final : public QWidget {
    Q_OBJECT

public:
    explicit TranscriptEmptyState(QWidget* parent = nullptr);

    // The line for this Session; only whether it is archived and has a Client target count.
    static std::string descriptionFor(const KORVELSession& session);
    void show(const KORVELSession& session);

    QLabel* title() const { return title_; }
    QLabel* description() const { return description_; }

private:
    QLabel* symbol_;
    QLabel* title_;
    QLabel* description_;
};

}  // namespace korvel
