/*
 * Loads motion sheets through a build-once store keyed by sheet, turning the expected load errors
 * into stored outcomes.
 */
#include "Companion/CompanionMotionCache.h"

#include <utility>

#include "Foundation/ApplicationExecutors.h"

namespace korvel {

namespace {

// A coroutine can outlive the call that started it, so the loader and sheet are taken by value.
// Only the two caught error types become outcomes; any other exception leaves through the task.
Task<CompanionMotionCache::Outcome> loading(CompanionMotionCache::Load load, CompanionMotionSheet sheet) {
    using Outcome = CompanionMotionCache::Outcome;
    try {
        co_return Outcome::success(load(sheet));
    } catch (const OskaSpriteError& error) {
        co_return Outcome::failure(error);
    } catch (const FileError& error) {
        co_return Outcome::failure(error);
    }
}

}  // namespace

CompanionMotionCache::CompanionMotionCache(Load load, Executor* background)
    : load_(load ? std::move(load) : Load([](const CompanionMotionSheet& sheet) { return sheet.load(); })),
      background_(background != nullptr ? *background : applicationBackgroundExecutor()) {}

std::optional<CompanionMotionCache::Outcome> CompanionMotionCache::operator[](const CompanionMotionSheet& sheet) const {
    return sheets_[sheet];
}

Task<CompanionMotionCache::Outcome> CompanionMotionCache::prepare(CompanionMotionSheet sheet) {
    // The lambda holds its own copies, so the load touches no member of the cache from the
    // background executor.
    return sheets_.prepare(sheet, background_, [load = load_, sheet] { return loading(load, sheet); });
}

CompanionMotionCache& CompanionMotionCache::shared() {
    // Never deleted, so no destructor runs at exit.
    static CompanionMotionCache* const cache = new CompanionMotionCache();
    return *cache;
}

}  // namespace korvel
