#include "Views/Shell/KORVELApplicationDelegate.h"

#include <QApplication>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "Application/KORVELApplicationOwnership.h"
#include "Application/KORVELBundleInfo.h"
#include "Application/KORVELReleaseIdentity.h"
#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELPlatform/Logger.h"
#include "Views/Shell/AlertPresenter.h"
#include "Views/Shell/ApplicationActivationListener.h"
#include "Views/Shell/QtMainExecutor.h"

namespace korvel {

namespace {

// The companion panel places itself and registers global keys through X11, so X11 (or XWayland)
// wins whenever there is a display and nobody chose otherwise.
void preferX11Platform() {
    const char* display = std::getenv("DISPLAY");
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (display != nullptr && *display != '\0' && (platform == nullptr || *platform == '\0')) {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
}

}  // namespace

int KORVELApplicationDelegate::main(int argc, char** argv) {
    preferX11Platform();
    QApplication application(argc, argv);
    QApplication::setApplicationName("KORVELTessary");
    QApplication::setApplicationVersion(QString::fromStdString(KORVELReleaseIdentity::productVersion()));
    QGuiApplication::setDesktopFileName("app.korvel.Tessary");

    const std::string bundleIdentifier =
        KORVELBundleInfo::main().identifier().value_or(std::string(KORVELStoragePaths::baseBundleIdentifier));
    KORVELStoragePaths::setMainBundleIdentifier(bundleIdentifier);
    Logger::setProcessSubsystem(bundleIdentifier);
    const Logger logger("Application");
    const std::filesystem::path root = KORVELStoragePaths::root();

    AlertPresenter presenter;
    std::optional<KORVELApplicationOwnership> ownership;
    try {
        ownership.emplace(KORVELApplicationOwnership::acquire(root, bundleIdentifier));
    } catch (const std::exception& error) {
        logger.notice("The data folder could not be taken: " + std::string(error.what()));
        KORVELApplicationOwnership::presentLaunchFailure(error, bundleIdentifier, root, presenter);
        return 0;
    }
    if (const auto legacy = KORVELApplicationOwnership::legacyRunningCopy(bundleIdentifier)) {
        const auto error = KORVELApplicationOwnership::OwnershipError::alreadyRunning(legacy->processIdentifier);
        KORVELApplicationOwnership::presentLaunchFailure(error, bundleIdentifier, root, presenter);
        ownership.reset();
        return 0;
    }

    QtMainExecutor mainExecutor;
    std::unique_ptr<ApplicationActivationListener> activation;
    try {
        activation = std::make_unique<ApplicationActivationListener>(root, bundleIdentifier);
        QObject::connect(activation.get(), &ApplicationActivationListener::activationRequested, &application,
                         [&logger] { logger.info("Another copy asked this one to come to the front."); });
    } catch (const std::exception& error) {
        logger.error("Other copies cannot bring this one to the front: " + std::string(error.what()));
    }

    QApplication::exec();
    activation.reset();
    // The lock is released only now, after the event loop.
    ownership.reset();
    return 0;
}

}  // namespace korvel
