#pragma once

#include <QPointer>
#include <QRectF>
#include <QUrl>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Application/LocalModelsPresentation/LocalModelsPaneState.h"
#include "Application/LocalModelsPresentation/ModelDetailsPresentation.h"
#include "Foundation/ChangeNotifier.h"
#include "Views/Shell/AlertPresenter.h"
#include "Views/Shell/RepeatingTimer.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace korvel {

class LocalModelLibrary;
class ModelCatalogueOverview;
class ModelDetailsSheet;
class ModelDownloadActivityPanel;
class NemotronModelOptionsView;
class ObservationBridge;
class UserDefaults;

// The Local Models pane ("local-models-view"): the capacity block with the live memory line and
// the automatic-resume toggle, the onboarding line, the download activity panel while anything
// holds the download slot, waits in the queue or a queue notice stands, and the catalogue table;
// without a catalogue only "Catalogue Unavailable". A row opens the model's details sheet.
//
// The pane observes the library (through its registrar) and redraws in place after every change
// of what it read and of its own state (LocalModelsPaneState). It shows the library's error and
// the removal confirmation in exactly one place: the details sheet while that is open, the pane
// otherwise. Stand-alone it has the title "Local Models" and "Done" (Escape), which calls
// `close` or else closes its window; embedded it has neither. Memory is sampled when the pane is
// shown and every 2 seconds while it stays shown. Main thread only; the library must outlive it.
class LocalModelsView final : public QWidget {
    Q_OBJECT

public:
    using DetailsLayoutObserver = std::function<void(const std::map<std::string, QRectF>&)>;

    struct Inputs {
        LocalModelLibrary* library = nullptr;  // required
        std::function<std::int64_t()> localMemoryBudgetGiB;
        std::function<void(const CuratedModel&)> designateFallback;
        std::function<void(const CuratedModel&)> removeManaged;
        std::function<void()> close;
        bool showsNavigationChrome = false;
        DetailsLayoutObserver detailsLayoutObserver;
    };
    // What the pane reads of its surroundings; tests replace them.
    struct Environment {
        // Default SystemMemorySnapshot::current.
        std::function<SystemMemorySnapshot()> sampleMemory;
        // Default the event loop's timer.
        std::unique_ptr<RepeatingTimer> memoryTimer;
        // Where the details sheet opens; default the active window, its screen and the primary
        // screen.
        std::function<ModelDetailsGeometry()> detailsGeometry;
        // The present time, for relative retry dates; default the system clock.
        std::function<Date()> now;
        // Opens a link of the details; default the desktop's URL handler.
        std::function<void(const QUrl&)> openURL;
        // The pinned Nemotron identity of the "Options" button and sheet; default production.
        std::optional<NemotronPinnedModel> nemotronPin;
        // The store of the Nemotron options; default the standard user defaults.
        std::shared_ptr<UserDefaults> optionsDefaults;
    };

    static constexpr int standaloneMinimumWidth = 840;
    static constexpr int standaloneMinimumHeight = 620;
    static constexpr std::chrono::milliseconds memoryInterval{2000};

    explicit LocalModelsView(Inputs inputs, QWidget* parent = nullptr);
    LocalModelsView(Inputs inputs, Environment environment, QWidget* parent = nullptr);
    ~LocalModelsView() override;

    const LocalModelsPaneState& state() const { return state_; }
    // What the host gave it: its library, budget and actions.
    const Inputs& inputs() const { return inputs_; }
    ModelCatalogueOverview* overview() const { return overview_; }
    ModelDetailsSheet* detailsSheet() const;
    NemotronModelOptionsView* modelOptionsSheet() const;
    ModelDownloadActivityPanel* activityPanel() const { return activity_; }
    QPushButton* doneButton() const { return done_; }
    // Answers the error alert and the removal confirmation in place of the user, for both the
    // pane and the details sheet; the message box's parent tells which one showed it.
    void setAlertScript(AlertPresenter::Script script);

    // Opens the details of the catalogue model with this id (the table's action).
    void presentModelDetails(const std::string& modelID);
    // What the details block asks for: a removal to confirm, the Nemotron options, a consent.
    void requestRemoval(const CuratedModel& model);
    void openModelOptions(const CuratedModel& model);
    void setConsent(bool terms, const std::string& modelID, bool value);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void build();
    void refresh();
    void refreshDetails();
    void performDetailsCall(ModelDetailsCall call);
    void syncModelOptions();
    void sampleMemory();
    void showMemory();
    void detailsFinished();
    void closePane();
    void schedulePresentation();
    void presentPending();
    ModelDetailsGeometry currentDetailsGeometry() const;

    Inputs inputs_;
    Environment environment_;
    LocalModelsPaneState state_;
    std::unique_ptr<ObservationBridge> bridge_;
    ChangeNotifier::Subscription changes_;
    AlertPresenter paneAlerts_;
    std::unique_ptr<AlertPresenter> sheetAlerts_;
    AlertPresenter::Script alertScript_;
    bool presenting_ = false;
    bool presentationQueued_ = false;
    bool refreshing_ = false;

    QPushButton* done_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* unavailable_ = nullptr;
    QLabel* unavailableDescription_ = nullptr;
    QWidget* available_ = nullptr;
    QLabel* budgetLine_ = nullptr;
    QLabel* envelopeLine_ = nullptr;
    QLabel* memoryLine_ = nullptr;
    QCheckBox* automaticResume_ = nullptr;
    ModelDownloadActivityPanel* activity_ = nullptr;
    ModelCatalogueOverview* overview_ = nullptr;
    QPointer<ModelDetailsSheet> sheet_;
    QPointer<NemotronModelOptionsView> optionsSheet_;
};

}  // namespace korvel
