#pragma once

#include <QDialog>
#include <QRectF>

#include <functional>
#include <map>
#include <string>

class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace korvel {

// The model details sheet of the Local Models pane ("model-details-sheet"): a window-modal
// dialog of a fixed size on the theme's `canvas`, with the header "Model details" and "Done"
// ("close-model-details", which rejects the dialog, like Escape), a divider and a scroll area
// holding the content column: the catalogue note, then the model's block, which the pane
// supplies. The sheet decides nothing; the pane hears `finished` and clears its state.
//
// With a layout observer, the frames "panel" and "done" (in the sheet's coordinates) and
// "content" (in the content column's own) reach it by a queued call after layout whenever the
// map changed. Main thread only.
class ModelDetailsSheet final : public QDialog {
    Q_OBJECT

public:
    using LayoutObserver = std::function<void(const std::map<std::string, QRectF>&)>;

    static constexpr const char* note =
        "Each model is offered separately under its publisher's licence and applicable terms. Catalogue inclusion does not imply "
        "publisher endorsement of KORVEL. Review the model terms before authorizing a download.";

    ModelDetailsSheet(std::string modelID, QSize size, LayoutObserver layoutObserver, QWidget* parent);

    const std::string& modelID() const { return modelID_; }
    QPushButton* doneButton() const { return done_; }
    QWidget* contentColumn() const { return content_; }
    // The model's block, under the note; a new block replaces (and deletes) the one before.
    void setBlock(QWidget* block);
    QWidget* block() const { return block_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void scheduleMeasurement();
    void measure();

    std::string modelID_;
    LayoutObserver layoutObserver_;
    QPushButton* done_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* contentLayout_ = nullptr;
    QWidget* block_ = nullptr;
    bool measurementQueued_ = false;
    std::map<std::string, QRectF> lastFrames_;
};

}  // namespace korvel
