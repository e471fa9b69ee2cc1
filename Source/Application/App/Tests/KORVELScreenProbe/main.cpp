// A program for tests that give Qt screens or a display of their own.
//
// Without arguments, or with four numbers: prints the screens as the companion sees them under
// whatever platform QT_QPA_PLATFORM names: "H <primary height>", then "frame <x> <y> <width>
// <height>" per screen (y upwards), and with the four numbers "qt <x> <y> <width> <height>": that
// y-up frame in Qt's coordinates.
//
// `--controller <folder> <x> <y> <width> <height>`: the companion's controller over the screens Qt
// has, with that y-up compact frame remembered in user defaults under <folder>, shows its panel
// and prints "shown <x> <y> <width> <height>" in Qt's coordinates.
//
// `--panel <x> <y> [<png>]` (on X11): shows an ordinary window and lets it take the focus, then
// the companion's panel with empty content, 560 x 400 at Qt's (x, y), titled "NYLA — KORVEL", in
// front without activating it, grabs the whole screen (saved as <png> when given), prints
// "focus <id> panel <id> compositor <0|1> centre <rrggbb>" (whether the panel is see-through, and
// the screen's colour at the panel's centre) and runs until it is killed.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "Application/Companion/CompanionDesktopState.h"
#include "Application/Workspace/WorkspaceModel.h"
#include "Companion/CompanionPreferences.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "Reader/ReaderService.h"
#include "Support/ScriptedLocalModelLibrary.h"
#include "Support/WorkspaceDoubles.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Companion/CompanionDesktopController.h"
#include "Views/Companion/CompanionDesktopPanel.h"
#include "Views/Companion/CompanionPrivacyBoundarySource.h"
#include "Views/Shell/QtMainExecutor.h"
#include "Views/Companion/CompanionScreenFrames.h"

namespace {

template <class Condition>
bool spin(Condition condition) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > 10000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

int panel(QApplication& application, int x, int y, const char* grabPath) {
    QWidget focus;
    focus.setWindowTitle(QStringLiteral("focus"));
    focus.resize(200, 100);
    focus.show();
    focus.activateWindow();
    if (!spin([&] { return QApplication::activeWindow() == &focus; })) std::fprintf(stderr, "the ordinary window never took the focus\n");

    korvel::CompanionDesktopPanel companion(new QWidget, QColor(32, 24, 24), [] {});
    companion.setWindowTitle(QString::fromUtf8("NYLA \u2014 KORVEL"));
    companion.setGeometry(x, y, korvel::CompanionDesktopPanel::contentWidth, korvel::CompanionDesktopPanel::compactHeight);
    companion.orderFront();
    if (!spin([&] { return companion.windowHandle() != nullptr && companion.windowHandle()->isExposed(); })) {
        std::fprintf(stderr, "the panel was never exposed\n");
        return 1;
    }
    // Let the window manager place it and the server draw it before the screen is read back.
    QElapsedTimer drawn;
    drawn.start();
    while (drawn.elapsed() < 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const QImage screen = companion.screen()->grabWindow(0).toImage();
    if (grabPath != nullptr) screen.save(QString::fromLocal8Bit(grabPath));
    const QRgb centre = screen.pixel(x + korvel::CompanionDesktopPanel::contentWidth / 2, y + korvel::CompanionDesktopPanel::compactHeight / 2);
    std::printf("focus %llu panel %llu compositor %d centre %02x%02x%02x\n", static_cast<unsigned long long>(focus.winId()),
                static_cast<unsigned long long>(companion.winId()), companion.isTranslucent() ? 1 : 0, qRed(centre), qGreen(centre),
                qBlue(centre));
    std::fflush(stdout);
    return application.exec();
}

class NoPrivacyBoundaries final : public korvel::CompanionPrivacyBoundarySource {
public:
    void start(std::function<void()>) override {}
    void stop() override {}
};

int controller(const std::filesystem::path& folder, const korvel::KORVELRect& remembered) {
    using namespace korvel;
    QtMainExecutor executor;
    auto defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    auto preferences = std::make_shared<CompanionPreferences>(defaults, "en-US");
    preferences->setEnabled(true);
    auto state = std::make_shared<CompanionDesktopState>(defaults, preferences);
    if (!state->rememberFrame(remembered, false)) return 2;
    WorkspaceModel::Collaborators c;
    c.reasoningDefaults = defaults;
    c.repository = std::make_shared<test::RecordingRepository>();
    c.providers = std::make_shared<test::FakeProviders>();
    c.privateModePreferences = std::make_shared<test::FakePrivateMode>();
    c.localModels = std::make_shared<test::ScriptedLocalModelLibrary>(executor);
    c.background = &executor;
    c.startsUp = false;
    WorkspaceModel model(executor, std::move(c));
    KORVELAppearanceCoordinator appearance(defaults);
    CompanionDesktopController::Collaborators collaborators;
    collaborators.state = state;
    collaborators.model = &model;
    collaborators.reader = ReaderService::makeWithoutSpeech(executor, defaults);
    collaborators.appearance = &appearance;
    collaborators.makeContent = [](const CompanionDesktopController::ContentInputs&) { return new QWidget; };
    collaborators.makePrivacyBoundaries = [] { return std::make_unique<NoPrivacyBoundaries>(); };
    CompanionDesktopController companion(std::move(collaborators), {});
    companion.start();
    if (!spin([&] { return companion.isPanelVisible(); })) return 1;
    const QRect shown = companion.panel()->geometry();
    std::printf("shown %d %d %d %d\n", shown.x(), shown.y(), shown.width(), shown.height());
    companion.shutdown();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // As the program has it: Qt appends this to every title on X11, the companion's excepted.
    QGuiApplication::setApplicationDisplayName(QStringLiteral("KORVEL Tessary"));
    if (argc == 7 && std::strcmp(argv[1], "--controller") == 0) {
        return controller(argv[2], {std::atof(argv[3]), std::atof(argv[4]), std::atof(argv[5]), std::atof(argv[6])});
    }
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--panel") == 0) {
        return panel(application, std::atoi(argv[2]), std::atoi(argv[3]), argc == 5 ? argv[4] : nullptr);
    }
    const korvel::CompanionScreenSpace space = korvel::CompanionScreenFrames::current();
    std::printf("H %g\n", space.primaryHeight);
    for (const korvel::KORVELRect& frame : space.frames) std::printf("frame %g %g %g %g\n", frame.x, frame.y, frame.width, frame.height);
    if (argc == 5) {
        const korvel::KORVELRect wanted{std::atof(argv[1]), std::atof(argv[2]), std::atof(argv[3]), std::atof(argv[4])};
        const QRectF qt = korvel::CompanionScreenFrames::downwards(wanted, space.primaryHeight);
        std::printf("qt %g %g %g %g\n", qt.x(), qt.y(), qt.width(), qt.height());
    }
    return 0;
}
