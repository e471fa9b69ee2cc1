#include <gtest/gtest.h>

#include "KORVELTestSupport/TestProcess.h"

// Every test process gets its own storage root, configuration and runtime folders, so tests never
// touch a user's data and can run in parallel. Numbers and dates format the same everywhere.
int main(int argc, char** argv) {
    korvel::test::prepareTestProcess(&argc, argv);
    const int result = RUN_ALL_TESTS();
    korvel::test::finishTestProcess();
    return result;
}
