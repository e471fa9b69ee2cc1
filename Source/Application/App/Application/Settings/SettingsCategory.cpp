/*
 * Answers every question about a Settings category from one constant table. Going from category to
 * text indexes the table by the enum's numeric value, while going from text to category searches
 * the raw column. The lookup for a caller's name builds on that search and adds an alias and a
 * fallback, so it always yields a page.
 */
#include "Application/Settings/SettingsCategory.h"

namespace korvel {

namespace {

struct CategoryTexts {
    SettingsCategory category;
    std::string_view raw;
    std::string_view sidebarTitle;
    std::string_view symbol;
    std::string_view pageTitle;
    std::string_view pageSubtitle;
};

// Row order must match the declaration order of SettingsCategory, because `textsOf` uses the
// enumerator's value as the index: `client` is 3 and reads the fourth row. A swapped pair of rows
// still compiles but shows the wrong texts.
constexpr std::array<CategoryTexts, 9> categoryTexts{{
    {SettingsCategory::general, "general", "General", "gearshape", "General", "Application startup, appearance and reading comfort."},
    {SettingsCategory::personalisation, "personalisation", "Personalisation", "person.text.rectangle", "Personalisation", ""},
    {SettingsCategory::models, "models", "Models", "memorychip", "Models", "Manage Local models, memory, installation, and retention."},
    {SettingsCategory::client, "client", "Client", "network", "Client", ""},
    {SettingsCategory::maintenance, "maintenance", "Maintenance", "wrench.and.screwdriver", "Maintenance",
     "Protect, restore, or reset KORVEL data and managed resources."},
    {SettingsCategory::reader, "reader", "Reader", "speaker.wave.2", "Reader", "Configure local text-to-speech playback."},
    {SettingsCategory::companion, "companion", "Companion", "pawprint", "Companions",
     "Choose a desktop companion and configure each one separately."},
    {SettingsCategory::advanced, "advanced", "Advanced User Options", "slider.horizontal.3", "Advanced User Options",
     "Control request privacy, output budgeting and diagnostic behavior."},
    {SettingsCategory::info, "info", "About KORVEL", "info.circle", "About KORVEL", ""},
}};

// There is no range check, so the value must be a declared enumerator (0 to 8).
const CategoryTexts& textsOf(SettingsCategory category) { return categoryTexts[static_cast<std::size_t>(category)]; }

}  // namespace

std::string_view rawValueOf(SettingsCategory category) { return textsOf(category).raw; }

// Returns the category stored in the matching row, so this direction does not depend on the row
// order.
std::optional<SettingsCategory> settingsCategoryFromRaw(std::string_view raw) {
    for (const auto& texts : categoryTexts) {
        if (texts.raw == raw) return texts.category;
    }
    return std::nullopt;
}

// The raw values are tried first, then the alias. "reader" opens the reader page, while "Reader"
// matches no raw value and falls through to general.
SettingsCategory settingsCategoryForName(std::string_view name) {
    if (const auto category = settingsCategoryFromRaw(name)) return *category;
    if (name == "backup") return SettingsCategory::maintenance;
    return SettingsCategory::general;
}

std::string_view sidebarTitleOf(SettingsCategory category) { return textsOf(category).sidebarTitle; }
std::string_view symbolOf(SettingsCategory category) { return textsOf(category).symbol; }
std::string_view pageTitleOf(SettingsCategory category) { return textsOf(category).pageTitle; }
std::string_view pageSubtitleOf(SettingsCategory category) { return textsOf(category).pageSubtitle; }

}  // namespace korvel
