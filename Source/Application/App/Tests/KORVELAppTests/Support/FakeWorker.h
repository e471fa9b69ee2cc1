#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "KORVELPlatform/Process/FileDescriptor.h"
#include "KORVELPlatform/Process/LineReader.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel::test {

// The fake worker program built with the tests (see its main.cpp for the modes).
std::filesystem::path fakeWorkerExecutable();

// Chooses what the fake worker started next does first; it inherits our environment.
void setFakeWorkerMode(const std::string& mode);

// The control side of a scripted fake worker: receives every line the client writes to the
// worker and makes the worker write whatever the test sends.
class FakeWorkerScript final {
public:
    // Sets the scripted mode and the control socket for the worker started next.
    FakeWorkerScript();

    // Waits for the worker to connect; the first call after each launch.
    void accept(std::chrono::milliseconds limit = std::chrono::seconds(10));

    // The next line the client wrote to the worker; throws after `limit`.
    std::string nextLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Whether a line arrives within `period`.
    bool lineArrives(std::chrono::milliseconds period);
    // Makes the worker write these bytes to its output, as they are.
    void send(const std::string& bytes);

private:
    TemporaryFolder folder_;
    FileDescriptor listening_;
    FileDescriptor connected_;
    LineReader lines_;
};

// The runtime executable runs in worker mode: started as a worker it says it is ready.
bool runtimeWorkerModeAvailable();

}  // namespace korvel::test
