#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>
#include <QStyle>
#include <QStyleFactory>

#include <cstdlib>

#include "KORVELTestSupport/TestProcess.h"
#include "Views/Announcements/Shared/QtAnnouncementVideoPlayer.h"
#include "Views/Appearance/KORVELFocusRingStyle.h"

// The shared test set-up (fresh storage, configuration and runtime folders, UTC, en_US), then one
// QApplication for every view test: offscreen, unscaled, the Fusion style under the application's
// focus ring and the en_US locale, so that pixels and texts come out the same on every machine.
namespace {
// The offscreen platform says once per top-level window that it cannot pass size hints on, and
// each time a window is raised that it cannot raise it; that is expected here and says nothing
// about the test.
QtMessageHandler standardHandler = nullptr;

void quietOffscreenNotes(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message == QLatin1String("This plugin does not support propagateSizeHints()")) return;
    if (message == QLatin1String("This plugin does not support raise()")) return;
    if (standardHandler != nullptr) standardHandler(type, context, message);
}
}  // namespace

int main(int argc, char** argv) {
    korvel::test::prepareTestProcess(&argc, argv);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_SCALE_FACTOR", "1", 1);
    ::unsetenv("QT_SCREEN_SCALE_FACTORS");
    ::unsetenv("QT_AUTO_SCREEN_SCALE_FACTOR");
    ::unsetenv("QT_STYLE_OVERRIDE");
    ::unsetenv("KORVEL_ALERT_TRANSCRIPT");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    standardHandler = qInstallMessageHandler(quietOffscreenNotes);
    korvel::preferFFmpegMediaBackend();
    QApplication application(argc, argv);
    QApplication::setStyle(new korvel::KORVELFocusRingStyle(QStyleFactory::create("Fusion")));
    QApplication::setPalette(QApplication::style()->standardPalette());
    const int result = RUN_ALL_TESTS();
    korvel::test::finishTestProcess();
    return result;
}
