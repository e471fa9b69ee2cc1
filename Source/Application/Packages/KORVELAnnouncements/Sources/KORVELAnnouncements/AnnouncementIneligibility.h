#pragma once

#include <string>

namespace korvel {

// Why an item of a verified feed may not be offered to this audience now. `required` is the
// item's minimum version as the feed wrote it (`appTooOld` only). Equal by case and payload.
struct AnnouncementIneligibility {
    enum class Kind { appTooOld, notYetPublished, expired, editionMismatch, channelMismatch };

    Kind kind = Kind::notYetPublished;
    std::string required;

    static AnnouncementIneligibility appTooOld(std::string required) { return {Kind::appTooOld, std::move(required)}; }
    static AnnouncementIneligibility of(Kind kind) { return {kind, {}}; }

    // "requires app version <required>", "not yet published", "expired", "not for this edition",
    // "not for this channel".
    std::string description() const;

    friend bool operator==(const AnnouncementIneligibility&, const AnnouncementIneligibility&) = default;
};

}  // namespace korvel
