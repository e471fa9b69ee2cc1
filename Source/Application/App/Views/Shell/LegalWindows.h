#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Application/KORVELConsentDocument.h"

class QMainWindow;
class QWidget;

namespace korvel {

class KORVELAppearanceCoordinator;
class LocalModelLibrary;

// The informational windows of the Help menu: the two packaged legal PDFs and the third-party
// notices, each in a window kept under its key ("eula", "privacy-notice", "third-party-notices"),
// and the About Installed Models window. Every window is made on first use and kept when closed.
// A legal window gets fresh content on every request (so the document is checked and the notices
// read again) and keeps its frame and title; it is made 900 × 720 (at least 760 × 620) and centred
// once. The about window keeps its content and is centred on every request. Main thread only;
// everything given must outlive this object.
class LegalWindows final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* thirdPartyNoticesKey = "third-party-notices";
    static constexpr const char* aboutInstalledModelsTitle = "About Installed Models";

    struct Callbacks {
        // The visible frame of the screen new windows go to; none leaves placement to the system.
        std::function<std::optional<QRect>()> screenFrame;
        // Brings the application to the front.
        std::function<void()> activateApplication;
        // The workspace model's Local model library (made on first use).
        std::function<LocalModelLibrary&()> localModels;
        // Told when the about window is made, so the shell can follow its lifecycle.
        std::function<void(QWidget&)> aboutWindowCreated;
    };

    LegalWindows(KORVELAppearanceCoordinator& appearance, Callbacks callbacks, QObject* parent = nullptr);
    ~LegalWindows() override;

    void showEndUserLicenceAgreement();
    void showPrivacyNotice();
    void presentLegalPDF(const KORVELConsentDocument& document);
    void showThirdPartyNotices();
    // Puts `content` (taken over) into the window under `key`, making the window when there is
    // none, and brings it to the front.
    void presentLegalWindow(const std::string& key, const QString& title, QWidget* content);
    void showAboutInstalledModels();

    QMainWindow* legalDocumentWindow(std::string_view key) const;
    std::size_t legalDocumentWindowCount() const { return legalDocumentWindows_.size(); }
    QWidget* aboutInstalledModelsWindow() const { return aboutInstalledModelsWindow_; }

private:
    void closeLegalWindow(const std::string& key);
    void centre(QWidget& window) const;

    KORVELAppearanceCoordinator& appearance_;
    Callbacks callbacks_;
    std::map<std::string, QPointer<QMainWindow>, std::less<>> legalDocumentWindows_;
    QPointer<QWidget> aboutInstalledModelsWindow_;
};

}  // namespace korvel
