#pragma once

#include <functional>
#include <memory>
#include <type_traits>

#include "KORVELCore/Stores/NotebookFolderRepository.h"
#include "KORVELCore/Stores/ProjectRepository.h"
#include "KORVELCore/Stores/SessionRepository.h"
#include "KORVELPlatform/Async/Strand.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// The workspace model's session store, with its Notebook and Folder roles when the same object
// has them. The store's calls block, so `run` carries each one to a strand over a background
// executor: one call at a time, in the order the calls were awaited, and the awaiting task
// resumes on its own executor (the model's main executor). Never call the repositories directly
// from the main thread.
//
// `run` may be awaited from any task; the adapter, and the background executor, must outlive
// every call.
class WorkspaceRepositories final {
public:
    // The Notebook and Folder roles are `sessions` itself when it has them, else absent (null).
    WorkspaceRepositories(std::shared_ptr<SessionRepository> sessions, Executor& background);

    SessionRepository& sessions() const { return *sessions_; }
    ProjectRepository* projects() const { return projects_; }
    NotebookFolderRepository* folders() const { return folders_; }
    const std::shared_ptr<SessionRepository>& sessionRepository() const { return sessions_; }

    // Runs `work` on the strand and gives back its result or its error.
    template <class F>
    auto run(F work) -> Task<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        return call<R>(std::make_shared<std::function<R()>>(std::move(work))).on(strand_);
    }

private:
    // The work travels behind a shared pointer so that the coroutine's parameter stays trivially
    // copyable, whatever the work captures.
    template <class R>
    static Task<R> call(std::shared_ptr<std::function<R()>> work) {
        co_return (*work)();
    }

    std::shared_ptr<SessionRepository> sessions_;
    ProjectRepository* projects_;
    NotebookFolderRepository* folders_;
    Strand strand_;
};

}  // namespace korvel
