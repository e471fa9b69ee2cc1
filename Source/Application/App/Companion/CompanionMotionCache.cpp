#include "Companion/CompanionMotionCache.h"

#include <cassert>
#include <utility>

#include "Foundation/ApplicationExecutors.h"

namespace korvel {

namespace {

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

CompanionMotionCache::CompanionMotionCache(Executor& main, Load load, Executor* background)
    : main_(main),
      load_(load ? std::move(load) : Load([](const CompanionMotionSheet& sheet) { return sheet.load(); })),
      background_(background != nullptr ? *background : applicationBackgroundExecutor()) {}

std::optional<CompanionMotionCache::Outcome> CompanionMotionCache::operator[](const CompanionMotionSheet& sheet) const {
    assert(main_.isCurrent() && "the motion cache belongs to the main thread");
    const auto found = completed_.find(sheet);
    if (found == completed_.end()) return std::nullopt;
    return found->second;
}

Task<CompanionMotionCache::Outcome> CompanionMotionCache::prepare(CompanionMotionSheet sheet) {
    assert(main_.isCurrent() && "the motion cache belongs to the main thread");
    if (const auto found = completed_.find(sheet); found != completed_.end()) co_return found->second;
    auto running = inFlight_.find(sheet);
    if (running == inFlight_.end()) {
        running = inFlight_.emplace(sheet, SharedTask<Outcome>(background_, loading(load_, sheet))).first;
    }
    const SharedTask<Outcome> task = running->second;
    Outcome outcome = co_await task;
    assert(main_.isCurrent());
    // The first waiter back stores the outcome; later ones find it there.
    completed_.try_emplace(sheet, outcome);
    inFlight_.erase(sheet);
    co_return outcome;
}

CompanionMotionCache& CompanionMotionCache::shared(Executor& main) {
    static CompanionMotionCache* const cache = new CompanionMotionCache(main);
    assert(&cache->main_ == &main && "the shared motion cache has one main executor");
    return *cache;
}

}  // namespace korvel
