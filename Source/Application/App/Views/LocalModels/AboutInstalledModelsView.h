#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Application/LocalModelsPresentation/InstalledModelDisclosure.h"
#include "Foundation/ChangeNotifier.h"

class QPushButton;
class QVBoxLayout;

namespace korvel {

class LocalModelLibrary;

// The About Installed Models window's content: a header with the title and "Done" (Escape too;
// both call `close`, the view never closes its window itself), the standing notice on
// third-party models, then one of three states: "Catalogue Unavailable" without a loaded
// catalogue (with the library's error message when it has one), one row per
// `InstalledModelDisclosure` record in catalogue order, or "No Installed Models". The state is
// rebuilt in place whenever the library changes what it shows (catalogue, states, roles, error),
// keeping the focus on the same control where it still exists. Links open through
// QDesktopServices; every catalogue text shows as plain text. At least 700 × 520, on the theme's
// canvas colour. Main thread only; the library must outlive the view.
class AboutInstalledModelsView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int minimumWidth = 700;
    static constexpr int minimumHeight = 520;
    // The record ids of the only models built with Llama; exact and case-sensitive.
    static bool isBuiltWithLlama(const std::string& modelID);

    AboutInstalledModelsView(LocalModelLibrary& library, std::function<void()> close, QWidget* parent = nullptr);
    ~AboutInstalledModelsView() override;

    QPushButton* doneButton() const { return done_; }
    QWidget* notice() const { return notice_; }
    // What shows below the notice now: "about-installed-models-list",
    // "about-installed-models-empty" or "about-installed-models-unavailable".
    QWidget* content() const { return content_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // What the content shows; equal values need no rebuild.
    struct Shown {
        bool hasCatalogue = false;
        std::optional<std::string> errorMessage;
        std::vector<InstalledModelDisclosure> records;

        friend bool operator==(const Shown&, const Shown&) = default;
    };

    QWidget* buildNotice();
    void refresh();
    QWidget* buildContent(const Shown& shown);
    QWidget* buildRow(const InstalledModelDisclosure& record, QWidget* parent);

    LocalModelLibrary& library_;
    std::function<void()> close_;
    ChangeNotifier::Subscription subscription_;
    QVBoxLayout* layout_ = nullptr;
    QPushButton* done_ = nullptr;
    QWidget* notice_ = nullptr;
    QWidget* content_ = nullptr;
    std::optional<Shown> shown_;
};

}  // namespace korvel
