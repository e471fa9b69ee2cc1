/*
 * Scans a root folder for speech models and matches requested locales against what the scan found.
 * models() does the disk work: it filters folder names, derives a locale from each, and keeps the
 * entries whose three parts exist, in sorted order. locales() and both lookups start from a fresh
 * models() call and rely on that order to drop duplicates and to decide which match comes first.
 * Nothing is cached, so two calls can differ when folders change in between.
 */
#include "KORVELSpeech/PocketsphinxModelCatalog.h"

#include <algorithm>
#include <system_error>

namespace korvel::speech {
namespace {

// Works on ASCII ranges alone, so the process locale cannot change a result and other bytes pass
// through unchanged.
char lowered(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char raised(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool isDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Model folder names are locale-like: letters, digits, "-" and "_", nothing that a path could use.
bool isModelName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

bool equalIgnoringASCIICase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowered(x) == lowered(y); });
}

// `a` and `b` equal ignoring ASCII case, with "_" taken for "-".
bool equalAsLocales(std::string_view a, std::string_view b) {
    const auto folded = [](char c) { return c == '_' ? '-' : lowered(c); };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return folded(x) == folded(y); });
}

// The language subtag: everything before the first "-" or "_".
std::string_view languageOf(std::string_view identifier) { return identifier.substr(0, identifier.find_first_of("-_")); }

}  // namespace

std::filesystem::path PocketsphinxModelCatalog::defaultRoot() { return "/usr/share/pocketsphinx/model"; }

PocketsphinxModelCatalog::PocketsphinxModelCatalog(std::filesystem::path root) : root_(std::move(root)) {}

std::string PocketsphinxModelCatalog::localeForName(std::string_view name) {
    std::string result;
    std::size_t index = 0;
    std::size_t start = 0;
    // "zh_hans_cn" is cut into "zh", "hans" and "cn" and joined again as "zh-Hans-CN". The last
    // subtag sets `start` to size + 1, which ends the loop.
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("-_", start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view subtag = name.substr(start, end - start);
        std::string part;
        for (char c : subtag) part.push_back(lowered(c));
        // The first subtag stays lower-case even with two letters: "EN-us" gives "en-US".
        if (index > 0) {
            if (part.size() == 2 || (part.size() == 3 && isDigits(part))) {
                for (char& c : part) c = raised(c);
            } else if (part.size() == 4 && !isDigits(part)) {
                part[0] = raised(part[0]);
            }
            result.push_back('-');
        }
        result += part;
        ++index;
        start = end + 1;
    }
    return result;
}

std::vector<PocketsphinxModel> PocketsphinxModelCatalog::models() const {
    std::vector<PocketsphinxModel> found;
    std::error_code error;
    // With an error code instead of an exception, a root that cannot be opened gives an empty
    // list.
    std::filesystem::directory_iterator entries(root_, error);
    if (error) return found;
    // A successful increment clears `error`, so a failed check on one folder does not end the
    // listing.
    for (auto entry = entries; entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        if (error) break;
        const std::string name = entry->path().filename().string();
        if (!isModelName(name) || !entry->is_directory(error)) continue;
        const std::filesystem::path folder = root_ / name;
        PocketsphinxModel model{name, localeForName(name), folder / name, folder / (name + ".lm.bin"),
                                folder / ("cmudict-" + name + ".dict")};
        if (std::filesystem::is_directory(model.acousticModel, error) &&
            std::filesystem::is_regular_file(model.languageModel, error) &&
            std::filesystem::is_regular_file(model.dictionary, error)) {
            found.push_back(std::move(model));
        }
    }
    // Names such as "en-us" and "en_US" share the locale "en-US"; the name then decides, which
    // keeps the order stable between calls.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.locale != b.locale ? a.locale < b.locale : a.name < b.name;
    });
    return found;
}

std::vector<std::string> PocketsphinxModelCatalog::locales() const {
    std::vector<std::string> result;
    for (const auto& model : models()) {
        // Comparing with the last entry is enough, because equal locales are neighbours in the
        // sorted list.
        if (result.empty() || result.back() != model.locale) result.push_back(model.locale);
    }
    return result;
}

std::optional<PocketsphinxModel> PocketsphinxModelCatalog::model(std::string_view locale) const {
    for (auto& model : models()) {
        if (equalIgnoringASCIICase(model.locale, locale)) return std::move(model);
    }
    return std::nullopt;
}

std::optional<PocketsphinxModel> PocketsphinxModelCatalog::equivalentModel(std::string_view identifier) const {
    // Both passes search this one listing, so the folder is read once and cannot change between
    // them.
    std::vector<PocketsphinxModel> listed = models();
    for (auto& model : listed) {
        // An exact match is tried over the whole list first, so a model that merely shares the
        // language cannot win by sorting earlier.
        if (equalAsLocales(model.locale, identifier)) return std::move(model);
    }
    const std::string_view language = languageOf(identifier);
    // Reached by "" or "-us", which have no language to compare.
    if (language.empty()) return std::nullopt;
    for (auto& model : listed) {
        if (equalIgnoringASCIICase(languageOf(model.locale), language)) return std::move(model);
    }
    return std::nullopt;
}

}  // namespace korvel::speech
