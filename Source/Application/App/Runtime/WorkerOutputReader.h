#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "KORVELPlatform/Process/ChildProcess.h"
#include "KORVELPlatform/Process/FileDescriptor.h"

namespace korvel {

// Reads a worker's standard output on a thread of its own and hands every chunk on as it comes,
// then the end of file (the worker closed its output or died) once. The callbacks run on the
// reading thread and must only hand the work on (post it). It keeps the process, and so the
// descriptor, alive while it reads.
//
// `stop` removes the handler: it wakes the thread, waits for it and returns; no callback runs
// after that. Any thread but the reading one may call it; the destructor calls it.
class WorkerOutputReader final {
public:
    WorkerOutputReader(std::shared_ptr<ChildProcess> process, std::function<void(std::string)> onBytes,
                       std::function<void()> onEnd);
    ~WorkerOutputReader();
    WorkerOutputReader(const WorkerOutputReader&) = delete;
    WorkerOutputReader& operator=(const WorkerOutputReader&) = delete;

    void stop();

private:
    void run(std::function<void(std::string)> onBytes, std::function<void()> onEnd);

    std::shared_ptr<ChildProcess> process_;
    FileDescriptor wakeRead_;
    FileDescriptor wakeWrite_;
    std::thread thread_;
};

}  // namespace korvel
