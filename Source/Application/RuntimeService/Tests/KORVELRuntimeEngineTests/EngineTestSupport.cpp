#include "EngineTestSupport.h"

#include <gtest/gtest.h>

namespace korvel::runtime::test {

AllocatorLog::AllocatorLog() {
    Logger::setSinkForTesting([this](Logger::Level level, std::string_view subsystem, std::string_view category,
                                     std::string_view message) {
        if (category != "MLXAllocator") return;
        EXPECT_EQ(subsystem, "app.korvel.Tessary.viverodoro");
        EXPECT_EQ(level, Logger::Level::notice);
        const std::lock_guard lock(mutex_);
        lines_.emplace_back(message);
    });
}

AllocatorLog::~AllocatorLog() { Logger::setSinkForTesting({}); }

std::vector<std::string> AllocatorLog::lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> AllocatorLog::reclaimReasons() const {
    static constexpr std::string_view prefix = "MLX cache reclaim ";
    std::vector<std::string> reasons;
    for (const std::string& line : lines()) {
        if (!line.starts_with(prefix)) continue;
        reasons.push_back(line.substr(prefix.size(), line.find(':') - prefix.size()));
    }
    return reasons;
}

void AllocatorLog::clear() {
    const std::lock_guard lock(mutex_);
    lines_.clear();
}

WarmModel warmModel(std::string revision, std::uint64_t lastUsedOrdinal) {
    WarmModel model;
    model.revision = std::move(revision);
    model.lastUsedOrdinal = lastUsedOrdinal;
    model.inputModalities = {KORVELModelInputModality::text};
    return model;
}

WarmModel generating(WarmModel model, UUID requestID) {
    model.generationActive = true;
    model.activeGenerationRequestID = requestID;
    return model;
}

}  // namespace korvel::runtime::test
