#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace korvel {

// The tabs of the Models page, in the order of its picker.
enum class ModelsTab { memory, models, catalogue };
inline constexpr std::array<ModelsTab, 3> allModelsTabs{ModelsTab::memory, ModelsTab::models, ModelsTab::catalogue};
std::string_view rawValueOf(ModelsTab tab);
std::string_view titleOf(ModelsTab tab);
// Exactly this raw value (case-sensitive), or none.
std::optional<ModelsTab> modelsTabFromRaw(std::string_view raw);

// The tabs of the About page, in the order of its picker.
enum class InfoTab { overview, news };
inline constexpr std::array<InfoTab, 2> allInfoTabs{InfoTab::overview, InfoTab::news};
std::string_view rawValueOf(InfoTab tab);
std::string_view titleOf(InfoTab tab);
std::optional<InfoTab> infoTabFromRaw(std::string_view raw);

}  // namespace korvel
