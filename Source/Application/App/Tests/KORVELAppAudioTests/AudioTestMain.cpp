#include <gtest/gtest.h>

#include <QCoreApplication>

#include "KORVELTestSupport/TestProcess.h"

// The shared test set-up, then one Qt event loop for the sound output and the main executor.
int main(int argc, char** argv) {
    korvel::test::prepareTestProcess(&argc, argv);
    QCoreApplication application(argc, argv);
    const int result = RUN_ALL_TESTS();
    korvel::test::finishTestProcess();
    return result;
}
