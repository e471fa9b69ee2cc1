/*
 * Shows the legal documents, the third-party notices and the installed-models window as separate
 * top-level windows. The legal ones share one path: each is kept under a string key, and showing
 * it again puts fresh content into the same window. The installed-models window is built once and
 * shown again as it is. Closing only hides a window, so the object lives until the destructor
 * deletes it. Views close their window through guarded callbacks, which do nothing once this
 * object has gone.
 */
#include "Views/Shell/LegalWindows.h"

#include <QMainWindow>
#include <QVBoxLayout>

#include "Application/KORVELConsentPolicy.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Legal/KORVELLegalPDFWindowView.h"
#include "Views/Legal/KORVELThirdPartyNoticesView.h"
#include "Views/LocalModels/AboutInstalledModelsView.h"

namespace korvel {

namespace {

constexpr QSize legalMinimumSize{760, 620};
constexpr QSize legalContentSize{900, 720};

// Gives null for an ID that is not among the required documents, and the callers then show
// nothing. The pointer refers into the policy's own list and is not owned.
const KORVELConsentDocument* requiredDocument(std::string_view id) {
    for (const KORVELConsentDocument& document : KORVELConsentPolicy::requiredDocuments()) {
        if (document.id == id) return &document;
    }
    return nullptr;
}

}  // namespace

LegalWindows::LegalWindows(KORVELAppearanceCoordinator& appearance, Callbacks callbacks, QObject* parent)
    : QObject(parent), appearance_(appearance), callbacks_(std::move(callbacks)) {}

LegalWindows::~LegalWindows() {
    // The windows have no parent that would delete them. A guarded pointer that has already
    // cleared is null, and deleting null does nothing.
    for (auto& [key, window] : legalDocumentWindows_) delete window.data();
    delete aboutInstalledModelsWindow_.data();
}

void LegalWindows::showEndUserLicenceAgreement() {
    if (const auto* document = requiredDocument("eula")) presentLegalPDF(*document);
}

void LegalWindows::showPrivacyNotice() {
    if (const auto* document = requiredDocument("privacy-notice")) presentLegalPDF(*document);
}

void LegalWindows::presentLegalPDF(const KORVELConsentDocument& document) {
    const QPointer<LegalWindows> self(this);
    // The callback holds its own copy of the key, so it does not depend on the document reference
    // after this call returns.
    const std::string key = document.id;
    auto* view = new KORVELLegalPDFWindowView(QString::fromStdString(document.title), document, [self, key] {
        if (self) self->closeLegalWindow(key);
    });
    presentLegalWindow(key, QString::fromStdString(document.title), new KORVELThemedRoot(appearance_, true, view));
}

void LegalWindows::showThirdPartyNotices() {
    const QPointer<LegalWindows> self(this);
    auto* view = new KORVELThirdPartyNoticesView([self] {
        if (self) self->closeLegalWindow(thirdPartyNoticesKey);
    });
    presentLegalWindow(thirdPartyNoticesKey, KORVELThirdPartyNoticesView::title, new KORVELThemedRoot(appearance_, true, view));
}

// Takes over the content in both branches, as the window's central widget. The title is used only
// for a new window.
void LegalWindows::presentLegalWindow(const std::string& key, const QString& title, QWidget* content) {
    QMainWindow* window = legalDocumentWindow(key);
    if (window != nullptr) {
        // The old content goes (once it has finished whatever called this); the window keeps its
        // frame and title.
        if (QWidget* old = window->takeCentralWidget()) {
            old->hide();
            old->setParent(nullptr);
            old->deleteLater();
        }
        window->setCentralWidget(content);
    } else {
        window = new QMainWindow(nullptr, Qt::Window);
        window->setObjectName("legal-window-" + QString::fromStdString(key));
        // Keeps the window after a close, so the next call finds it by key with the size and
        // position the user gave it.
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->setWindowTitle(title);
        window->setCentralWidget(content);
        window->setMinimumSize(legalMinimumSize);
        window->resize(legalContentSize);
        // Centred only on creation; a window shown again stays where it was.
        centre(*window);
        legalDocumentWindows_[key] = window;
    }
    if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
    if (callbacks_.activateApplication) callbacks_.activateApplication();
}

void LegalWindows::showAboutInstalledModels() {
    if (!aboutInstalledModelsWindow_) {
        const QPointer<LegalWindows> self(this);
        auto* view = new AboutInstalledModelsView(callbacks_.localModels(), [self] {
            // The view is made before its window, so the callback reads the member when it is
            // called instead of capturing a window.
            if (self && self->aboutInstalledModelsWindow_) self->aboutInstalledModelsWindow_->close();
        });
        // CustomizeWindowHint turns off the default title bar controls, leaving just those named
        // here: title, close and maximise, but no minimise.
        auto* window = new QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                                Qt::WindowMaximizeButtonHint);
        window->setObjectName("about-installed-models-window");
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        window->setWindowTitle(aboutInstalledModelsTitle);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new KORVELThemedRoot(appearance_, true, view));
        // The window takes its size from its content, and must do so before centre() reads that
        // size.
        window->adjustSize();
        aboutInstalledModelsWindow_ = window;
        // Called once per created window, before it is first shown.
        if (callbacks_.aboutWindowCreated) callbacks_.aboutWindowCreated(*window);
    }
    QWidget* window = aboutInstalledModelsWindow_;
    // Unlike the legal windows, this one is centred again at every call.
    centre(*window);
    window->show();
    window->raise();
    window->activateWindow();
    if (callbacks_.activateApplication) callbacks_.activateApplication();
}

QMainWindow* LegalWindows::legalDocumentWindow(std::string_view key) const {
    const auto found = legalDocumentWindows_.find(key);
    return found == legalDocumentWindows_.end() ? nullptr : found->second.data();
}

void LegalWindows::closeLegalWindow(const std::string& key) {
    // An unknown key or a window already destroyed is ignored.
    if (QMainWindow* window = legalDocumentWindow(key)) window->close();
}

void LegalWindows::centre(QWidget& window) const {
    const std::optional<QRect> screen = callbacks_.screenFrame ? callbacks_.screenFrame() : std::nullopt;
    // Without a screen frame the window is not moved and its place is left to the window system.
    if (!screen) return;
    // For a 900 by 720 window on a 1920 by 1080 screen at the origin, the centres are (959, 539)
    // and (449, 359), so the window moves to (510, 180).
    window.move(screen->center() - window.rect().center());
}

}  // namespace korvel
