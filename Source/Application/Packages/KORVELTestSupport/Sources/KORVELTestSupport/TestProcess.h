#pragma once

namespace korvel::test {

// What every test process does around its tests: a fresh storage root, configuration and runtime
// folder (through KORVEL_STORAGE_ROOT, XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR), UTC and
// the en_US locale, then GoogleTest's and GoogleMock's flags from the command line. Call
// `prepareTestProcess` first thing in main() and `finishTestProcess` after RUN_ALL_TESTS, which
// removes the folder.
void prepareTestProcess(int* argc, char** argv);
void finishTestProcess();

}  // namespace korvel::test
