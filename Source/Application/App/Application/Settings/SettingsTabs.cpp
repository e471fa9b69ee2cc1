/*
 * Maps the tabs of the Models and About pages to their raw values and titles, and back. Each tab
 * enum has its own text table, read by enumerator value in one direction and searched by a shared
 * template in the other.
 */
#include "Application/Settings/SettingsTabs.h"

namespace korvel {

namespace {

struct TabTexts {
    std::string_view raw;
    std::string_view title;
};

// Rows follow the order of ModelsTab, whose value is the index.
constexpr std::array<TabTexts, 3> modelsTabTexts{{{"memory", "Memory"}, {"models", "Models"}, {"catalogue", "Model Catalogue"}}};
constexpr std::array<TabTexts, 2> infoTabTexts{{{"overview", "Overview"}, {"news", "News & Announcements"}}};

// Pairs the two arrays by position: "catalogue" matches at index 2 and returns `tabs[2]`. Sharing
// `N` makes a text table and a tab list of different lengths fail to compile.
template <class Tab, std::size_t N>
std::optional<Tab> fromRaw(const std::array<TabTexts, N>& texts, const std::array<Tab, N>& tabs, std::string_view raw) {
    for (std::size_t index = 0; index < N; ++index) {
        if (texts[index].raw == raw) return tabs[index];
    }
    return std::nullopt;
}

}  // namespace

std::string_view rawValueOf(ModelsTab tab) { return modelsTabTexts[static_cast<std::size_t>(tab)].raw; }
std::string_view titleOf(ModelsTab tab) { return modelsTabTexts[static_cast<std::size_t>(tab)].title; }
std::optional<ModelsTab> modelsTabFromRaw(std::string_view raw) { return fromRaw(modelsTabTexts, allModelsTabs, raw); }

std::string_view rawValueOf(InfoTab tab) { return infoTabTexts[static_cast<std::size_t>(tab)].raw; }
std::string_view titleOf(InfoTab tab) { return infoTabTexts[static_cast<std::size_t>(tab)].title; }
std::optional<InfoTab> infoTabFromRaw(std::string_view raw) { return fromRaw(infoTabTexts, allInfoTabs, raw); }

}  // namespace korvel
