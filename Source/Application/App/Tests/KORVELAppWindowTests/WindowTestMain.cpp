#include <gtest/gtest.h>

#include <QApplication>
#include <QLocale>
#include <QStyle>
#include <QStyleFactory>

#include <cstdlib>

#include "KORVELTestSupport/TestProcess.h"
#include "Views/Appearance/KORVELFocusRingStyle.h"

// The shared test set-up (fresh storage, configuration and runtime folders, UTC, en_US), then one
// QApplication on a real X display (the test command runs under xvfb-run): unscaled, the Fusion
// style under the application's focus ring and the en_US locale.
int main(int argc, char** argv) {
    korvel::test::prepareTestProcess(&argc, argv);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_SCALE_FACTOR", "1", 1);
    ::unsetenv("QT_SCREEN_SCALE_FACTORS");
    ::unsetenv("QT_AUTO_SCREEN_SCALE_FACTOR");
    ::unsetenv("QT_STYLE_OVERRIDE");
    ::unsetenv("KORVEL_ALERT_TRANSCRIPT");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QApplication application(argc, argv);
    QApplication::setStyle(new korvel::KORVELFocusRingStyle(QStyleFactory::create("Fusion")));
    QApplication::setPalette(QApplication::style()->standardPalette());
    const int result = RUN_ALL_TESTS();
    korvel::test::finishTestProcess();
    return result;
}
