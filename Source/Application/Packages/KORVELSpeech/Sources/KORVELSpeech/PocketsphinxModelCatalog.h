#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::speech {

// One installed recognition model: the folder `<root>/<name>` with its acoustic model folder
// `<name>/`, its language model `<name>.lm.bin` and its dictionary `cmudict-<name>.dict`.
struct PocketsphinxModel {
    std::string name;    // the folder's name, as listed
    std::string locale;  // the name in BCP 47 case: "en-us" → "en-US"
    std::filesystem::path acousticModel;
    std::filesystem::path languageModel;
    std::filesystem::path dictionary;

    friend bool operator==(const PocketsphinxModel&, const PocketsphinxModel&) = default;
};

// The models installed under one root folder. Reads the folder on every call (models may be
// installed while the program runs); safe from any thread. Nothing here follows a name that was
// not listed from the root itself, so a requested locale can never reach outside it.
class PocketsphinxModelCatalog final {
public:
    // Where Debian's pocketsphinx model packages install.
    static std::filesystem::path defaultRoot();

    explicit PocketsphinxModelCatalog(std::filesystem::path root = defaultRoot());

    const std::filesystem::path& root() const { return root_; }

    // Every complete model, sorted by locale. Empty when the root is missing or unreadable.
    std::vector<PocketsphinxModel> models() const;
    // The models' locales, sorted.
    std::vector<std::string> locales() const;
    // The listed model whose locale equals `locale` ignoring ASCII case, or nothing.
    std::optional<PocketsphinxModel> model(std::string_view locale) const;
    // The listed model a requested identifier stands for: the one equal to it ignoring ASCII case
    // and "_" against "-" ("en_us" → en-US), else the first (by locale) of its language ("en",
    // "en-CA" → en-GB before en-US), else nothing. The identifier is only compared, never a path.
    std::optional<PocketsphinxModel> equivalentModel(std::string_view identifier) const;

    // A folder name in BCP 47 case: the language lower-case, a 2-letter or 3-digit region upper-case,
    // a 4-letter script title-case, other subtags lower-case; "_" becomes "-".
    static std::string localeForName(std::string_view name);

private:
    std::filesystem::path root_;
};

}  // namespace korvel::speech
