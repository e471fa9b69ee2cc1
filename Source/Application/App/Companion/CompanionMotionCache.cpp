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
    : load_(load ? std::move(load) : Load([](const CompanionMotionSheet& sheet) { return sheet.load(); })),
      background_(background != nullptr ? *background : applicationBackgroundExecutor()),
      sheets_(main) {}

std::optional<CompanionMotionCache::Outcome> CompanionMotionCache::operator[](const CompanionMotionSheet& sheet) const {
    return sheets_[sheet];
}

Task<CompanionMotionCache::Outcome> CompanionMotionCache::prepare(CompanionMotionSheet sheet) {
    return sheets_.prepare(sheet, background_, [load = load_, sheet] { return loading(load, sheet); });
}

CompanionMotionCache& CompanionMotionCache::shared(Executor& main) {
    static CompanionMotionCache* const cache = new CompanionMotionCache(main);
    assert(&cache->sheets_.owner() == &main && "the shared motion cache has one main executor");
    return *cache;
}

}  // namespace korvel
