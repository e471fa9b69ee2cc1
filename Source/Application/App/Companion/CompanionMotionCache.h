#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "Companion/CompanionBuiltOnce.h"
#include "Companion/CompanionMotionSheet.h"
#include "Companion/CompanionSpriteImage.h"
#include "Companion/OskaSpriteFailure.h"
#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/Task.h"
#include "KORVELPlatform/Result.h"

namespace korvel {

// The motion sheets, each read once per cache on the background pool and kept, failure included:
// nothing is retried. Callers that prepare one sheet at the same time share its one load. Used
// on the thread that made it (asserted), from any executor there; only `load` runs elsewhere.
// The program uses `shared`.
class CompanionMotionCache final {
public:
    using Outcome = Result<std::shared_ptr<const CompanionSpriteImage>, OskaSpriteFailure>;
    // Reads one sheet; throws OskaSpriteError or FileError. Runs on the background executor.
    using Load = std::function<std::shared_ptr<const CompanionSpriteImage>(const CompanionMotionSheet&)>;

    // `load` none: the sheet's own loader; `background` none: applicationBackgroundExecutor().
    explicit CompanionMotionCache(Load load = {}, Executor* background = nullptr);
    CompanionMotionCache(const CompanionMotionCache&) = delete;
    CompanionMotionCache& operator=(const CompanionMotionCache&) = delete;

    // The finished outcome, or none while the sheet is not loaded yet.
    std::optional<Outcome> operator[](const CompanionMotionSheet& sheet) const;

    // The stored outcome at once, or the outcome of the sheet's load (joining one under way),
    // resuming on the caller's executor. The cache must outlive the task.
    Task<Outcome> prepare(CompanionMotionSheet sheet);

    // The process-wide cache over the sheets' own loader, made on first use on the main thread.
    static CompanionMotionCache& shared();

private:
    Load load_;
    Executor& background_;
    CompanionBuiltOnce<CompanionMotionSheet, Outcome> sheets_;
};

}  // namespace korvel
