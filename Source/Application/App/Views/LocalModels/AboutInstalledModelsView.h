#pragma once

#include <QWidget>

#include <functional>

class QPushButton;

namespace korvel {

class LocalModelLibrary;

// The About Installed Models window's content until the Local model views exist: a header with
// the title and "Done" (calling `close`; the view never closes its window itself), then one line
// per installed curated model (display name, publisher, licence) or, without any, a line saying
// that none is installed or that the catalogue is unavailable. At least 700 × 520. Main thread
// only; the library must outlive the view.
class AboutInstalledModelsView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int minimumWidth = 700;
    static constexpr int minimumHeight = 520;

    AboutInstalledModelsView(LocalModelLibrary& library, std::function<void()> close, QWidget* parent = nullptr);

    QPushButton* doneButton() const { return done_; }

private:
    QPushButton* done_ = nullptr;
};

}  // namespace korvel
