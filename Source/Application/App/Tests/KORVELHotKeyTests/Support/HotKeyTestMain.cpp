#include <gtest/gtest.h>

#include <QCoreApplication>

#include "KORVELTestSupport/TestProcess.h"

// The shared test set-up, then one event loop for the hot-key services' sockets and timers.
int main(int argc, char** argv) {
    korvel::test::prepareTestProcess(&argc, argv);
    QCoreApplication application(argc, argv);
    const int result = RUN_ALL_TESTS();
    korvel::test::finishTestProcess();
    return result;
}
