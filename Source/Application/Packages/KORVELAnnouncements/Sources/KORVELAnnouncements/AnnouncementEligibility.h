#pragma once

#include <optional>
#include <vector>

#include "KORVELAnnouncements/AnnouncementAudience.h"
#include "KORVELAnnouncements/AnnouncementIneligibility.h"
#include "KORVELAnnouncements/AnnouncementItem.h"
#include "KORVELCore/Foundation/Date.h"

namespace korvel {

// Which items one running copy of the application may be offered at one moment, and in which
// order. Pure: the caller passes the moment; any thread.
namespace AnnouncementEligibility {

// None when `item` may be offered; otherwise the first failing test, in this order: not yet
// published (published exactly at `now` passes), expired (expiring exactly at `now` is expired),
// app too old (a minimum that does not parse imposes nothing), edition, channel. An empty edition
// or channel list addresses every edition or channel.
std::optional<AnnouncementIneligibility> reason(const AnnouncementItem& item, const AnnouncementAudience& audience, Date now);

// The items that pass, newest first, then high priority first, then by storage key ascending
// byte by byte ("x#10" before "x#9"); items equal under all three keep their order.
std::vector<AnnouncementItem> eligible(const std::vector<AnnouncementItem>& items, const AnnouncementAudience& audience, Date now);

}  // namespace AnnouncementEligibility

}  // namespace korvel
