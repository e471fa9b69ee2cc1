#pragma once

#include <string>

#include "KORVELPlatform/Error.h"

namespace korvel {

// The older history file is unusable or could not be committed; the description is the detail
// ("unsupported schema 2", "history could not be committed", or the decoding error's text).
class AnnouncementHistoryStoreError final : public Error {
public:
    static AnnouncementHistoryStoreError corrupt(std::string detail) { return AnnouncementHistoryStoreError(std::move(detail)); }

    std::string description() const override { return detail_; }
    const std::string& detail() const { return detail_; }

    friend bool operator==(const AnnouncementHistoryStoreError& a, const AnnouncementHistoryStoreError& b) { return a.detail_ == b.detail_; }

private:
    explicit AnnouncementHistoryStoreError(std::string detail) : detail_(std::move(detail)) {}

    std::string detail_;
};

}  // namespace korvel
