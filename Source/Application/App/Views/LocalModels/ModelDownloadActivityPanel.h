#pragma once

#include <QWidget>

#include <map>
#include <string>

#include "Application/LocalModelsPresentation/DownloadActivityPresentation.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace korvel {

class LocalModelLibrary;

// The download activity panel of the Local Models pane ("model-download-activity"): the header
// with the waiting count, the queue notice with "Dismiss", the blocking model's summary with its
// progress or state line and buttons, and the queue with one "Remove" per row. It lies on the
// theme's `surface` inside a 1.5-point outline of the accent at 55 %. `display` updates the widgets
// in place (controls keep their identity, so focus stays); every button calls the library once
// per click. Main thread only; the library must outlive the panel.
class ModelDownloadActivityPanel final : public QWidget {
    Q_OBJECT

public:
    explicit ModelDownloadActivityPanel(LocalModelLibrary& library, QWidget* parent = nullptr);

    void display(const DownloadActivitySections& sections);
    const DownloadActivitySections& sections() const { return sections_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void perform(DownloadActivityAction action);

    LocalModelLibrary& library_;
    DownloadActivitySections sections_;
    QLabel* waiting_ = nullptr;
    QWidget* notice_ = nullptr;
    QLabel* noticeText_ = nullptr;
    QWidget* summary_ = nullptr;
    QLabel* summaryName_ = nullptr;
    QWidget* progressBlock_ = nullptr;
    QLabel* progressLabel_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* progressValue_ = nullptr;
    QWidget* line_ = nullptr;
    QLabel* lineIcon_ = nullptr;
    QLabel* lineText_ = nullptr;
    std::map<DownloadActivityAction, QPushButton*> buttons_;
    QWidget* buttonRow_ = nullptr;
    QWidget* queueDivider_ = nullptr;
    QWidget* queue_ = nullptr;
    QVBoxLayout* queueRows_ = nullptr;
    std::map<std::string, QWidget*> rows_;
};

}  // namespace korvel
