#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace korvel {

// The pages of the Settings window, in the order of its sidebar. Named by raw value.
enum class SettingsCategory { general, personalisation, models, client, maintenance, reader, companion, advanced, info };

inline constexpr std::array<SettingsCategory, 9> allSettingsCategories{
    SettingsCategory::general,     SettingsCategory::personalisation, SettingsCategory::models,
    SettingsCategory::client,      SettingsCategory::maintenance,     SettingsCategory::reader,
    SettingsCategory::companion,   SettingsCategory::advanced,        SettingsCategory::info};

std::string_view rawValueOf(SettingsCategory category);
// Exactly this raw value (case-sensitive), or none.
std::optional<SettingsCategory> settingsCategoryFromRaw(std::string_view raw);
// The category a caller's name opens: the one with that raw value, maintenance for "backup",
// general for anything else.
SettingsCategory settingsCategoryForName(std::string_view name);

std::string_view sidebarTitleOf(SettingsCategory category);
std::string_view symbolOf(SettingsCategory category);
// The page's heading and the line below it (empty for none).
std::string_view pageTitleOf(SettingsCategory category);
std::string_view pageSubtitleOf(SettingsCategory category);

}  // namespace korvel
