/*
 * Installs a logger sink that copies messages of one category into a locked list, and clears the
 * sink on destruction.
 */
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "KORVELPlatform/Logger.h"

namespace korvel::test {

// Collects what is logged under one category while it lives.
class LogCapture final {
public:
    explicit LogCapture(std::string category) : category_(std::move(category)) {
        Logger::setSinkForTesting([this](Logger::Level, std::string_view, std::string_view category, std::string_view message) {
            if (category != category_) return;
            std::lock_guard lock(mutex_);
            lines_.emplace_back(message);
        });
    }
    // The sink captures `this`, so it must be gone before the members are. It is replaced by an
    // empty sink, not by an earlier one, so captures should not overlap.
    ~LogCapture() { Logger::setSinkForTesting({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Matches a whole message, not a part of one.
    bool contains(const std::string& line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

private:
    std::string category_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace korvel::test
