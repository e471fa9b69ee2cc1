#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "Application/Workspace/WorkspaceModel.h"
#include "Support/ScriptedRuntimeServing.h"

namespace korvel::test {

// A Session worker factory that makes a scripted worker per call and remembers the latest one of
// each Session; `prepared` workers are handed out first, so a test can script a worker before
// the model asks for it.
class WorkerFactory final {
public:
    std::map<UUID, std::shared_ptr<ScriptedRuntimeServing>> workers;
    std::map<UUID, std::shared_ptr<ScriptedRuntimeServing>> prepared;
    int calls = 0;

    // The worker the next factory call for `sessionID` returns.
    std::shared_ptr<ScriptedRuntimeServing> prepare(const UUID& sessionID) {
        auto worker = std::make_shared<ScriptedRuntimeServing>();
        prepared[sessionID] = worker;
        return worker;
    }

    WorkspaceModel::SessionRuntimeClientFactory factory() {
        return [this](const UUID& sessionID) -> std::shared_ptr<RuntimeServing> {
            ++calls;
            std::shared_ptr<ScriptedRuntimeServing> worker;
            if (auto found = prepared.find(sessionID); found != prepared.end()) {
                worker = found->second;
                prepared.erase(found);
            } else {
                worker = std::make_shared<ScriptedRuntimeServing>();
            }
            workers[sessionID] = worker;
            return worker;
        };
    }
};

}  // namespace korvel::test
