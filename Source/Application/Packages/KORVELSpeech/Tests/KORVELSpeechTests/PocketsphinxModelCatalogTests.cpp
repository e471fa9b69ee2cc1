/*
 * Checks how the catalog finds pocketsphinx models on disk and matches a requested locale to one
 * of them. Most tests build small model trees in a temporary folder, point a catalog at it and
 * compare what it lists or returns. The model files there are empty, so these tests depend on
 * names and layout, not on contents. The last test and the end of the equivalence test use the
 * default root instead and need the English model installed there.
 */
#include <gtest/gtest.h>

#include "KORVELSpeech/PocketsphinxModelCatalog.h"
#include "KORVELSpeech/PocketsphinxRecognizer.h"
#include "KORVELPlatform/Error.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel::speech {
namespace {

using korvel::test::TemporaryFolder;
using korvel::test::writeFile;

// A model folder laid out as Debian's model packages install one; the files are empty.
void writeModel(const std::filesystem::path& root, const std::string& name, bool withDictionary = true) {
    // For "en-us" this yields en-us/en-us/mdef, en-us/en-us.lm.bin and en-us/cmudict-en-us.dict.
    // Missing parents are created too, so the root need not exist yet.
    std::filesystem::create_directories(root / name / name);
    writeFile(root / name / name / "mdef", "");
    writeFile(root / name / (name + ".lm.bin"), "");
    if (withDictionary) writeFile(root / name / ("cmudict-" + name + ".dict"), "");
}

TEST(PocketsphinxModelCatalog, ListsCompleteModelFoldersAsSortedLocales) {
    TemporaryFolder root;
    writeModel(root.path(), "en-us");
    writeModel(root.path(), "en-gb");
    // Three entries that must not be listed: a model without its dictionary, a plain file with a
    // locale's name, and an empty folder.
    writeModel(root.path(), "fr-fr", /*withDictionary=*/false);
    writeFile(root / "de-de", "not a folder");
    std::filesystem::create_directories(root / "it-it");

    PocketsphinxModelCatalog catalog(root.path());
    EXPECT_EQ(catalog.locales(), (std::vector<std::string>{"en-GB", "en-US"}));

    // The lookup ignores case. The result keeps the folder's own spelling as its name and gives
    // the locale in canonical case.
    auto model = catalog.model("EN-us");
    ASSERT_TRUE(model);
    EXPECT_EQ(model->name, "en-us");
    EXPECT_EQ(model->locale, "en-US");
    EXPECT_EQ(model->acousticModel, root / "en-us" / "en-us");
    EXPECT_EQ(model->languageModel, root / "en-us" / "en-us.lm.bin");
    EXPECT_EQ(model->dictionary, root / "en-us" / "cmudict-en-us.dict");
    EXPECT_FALSE(catalog.model("fr-FR"));
}

TEST(PocketsphinxModelCatalog, EmptyOrMissingRootListsNothing) {
    TemporaryFolder root;
    EXPECT_TRUE(PocketsphinxModelCatalog(root.path()).locales().empty());
    // A root that does not exist counts as empty and does not throw.
    EXPECT_TRUE(PocketsphinxModelCatalog(root / "missing").locales().empty());
    EXPECT_FALSE(PocketsphinxModelCatalog(root / "missing").model("en-US"));
}

TEST(PocketsphinxModelCatalog, RequestedLocaleIsComparedNeverFollowed) {
    TemporaryFolder parent;
    const auto root = parent / "models";
    writeModel(root, "en-us");
    // A complete model outside the root, reachable by a relative path from it.
    writeModel(parent / "outside", "x");
    writeModel(parent / "outside", "en-us");

    PocketsphinxModelCatalog catalog(root);
    // Joined to the root as a path, "../outside/x" would reach the complete model made above, and
    // "en-us/../en-us" would lead back to the installed one. Both must fail, since the request is
    // compared as text.
    for (const char* request : {"../../x", "../outside/x", "../outside/en-us", "en-us/../en-us", "/", "", "."}) {
        EXPECT_FALSE(catalog.model(request)) << request;
        EXPECT_THROW(PocketsphinxRecognizer::load(catalog, request), korvel::Error) << request;
    }
    // Shows that the catalog does hold a model, so the refusals above are not those of an empty
    // list.
    EXPECT_TRUE(catalog.model("en-US"));
}

TEST(PocketsphinxModelCatalog, EquivalentModelMatchesExactlyThenByLanguage) {
    TemporaryFolder parent;
    const auto root = parent / "models";
    writeModel(root, "en-us");
    writeModel(root, "en-gb");
    writeModel(root, "fr");
    writeModel(parent / "outside", "x");
    struct Case {
        const char* request;
        const char* model;  // nullptr: none
    };
    // An exact match wins, with "_" equal to "-" and case ignored. Otherwise the language decides:
    // "en-CA" has no model of its own and gets en-gb, which sorts before en-us. The language is
    // compared whole, so neither "e" nor "eng-US" matches "en".
    constexpr Case cases[] = {
        {"en_US", "en-us"}, {"EN-gb", "en-gb"}, {"en", "en-gb"},     {"en-CA", "en-gb"}, {"en_AU", "en-gb"},
        {"fr-FR", "fr"},    {"FR", "fr"},       {"de-DE", nullptr},  {"", nullptr},      {"-us", nullptr},
        {"../../x", nullptr}, {"../outside/x", nullptr}, {"x", nullptr}, {"e", nullptr}, {"eng-US", nullptr},
    };
    PocketsphinxModelCatalog catalog(root);
    for (const auto& c : cases) {
        const auto model = catalog.equivalentModel(c.request);
        if (c.model) {
            ASSERT_TRUE(model) << c.request;
            EXPECT_EQ(model->name, c.model) << c.request;
            // The acoustic model lies two levels down, as in root/en-us/en-us, so two steps up
            // must give the root again.
            EXPECT_EQ(model->acousticModel.parent_path().parent_path(), root) << c.request;
        } else {
            EXPECT_FALSE(model) << c.request;
        }
    }
    EXPECT_FALSE(PocketsphinxModelCatalog(parent / "empty").equivalentModel("en-US"));

    // The installed English model stands for every English identifier.
    for (const char* request : {"en_US", "en-GB", "en"}) {
        const auto installed = PocketsphinxModelCatalog().equivalentModel(request);
        ASSERT_TRUE(installed) << request;
        EXPECT_EQ(installed->locale, "en-US") << request;
    }
}

TEST(PocketsphinxModelCatalog, FolderNamesInBCP47Case) {
    struct Case {
        const char* name;
        const char* locale;
    };
    // The first part becomes lower case, a later part of two letters upper case, and one of four
    // letters gets a capital first letter: "zh-hant-tw" gives "zh-Hant-TW". Digits stay, and "_"
    // becomes "-".
    constexpr Case cases[] = {
        {"en-us", "en-US"}, {"EN-GB", "en-GB"},           {"en", "en"},         {"pt_br", "pt-BR"},
        {"es-419", "es-419"}, {"zh-hant-tw", "zh-Hant-TW"}, {"de-ch-1996", "de-CH-1996"},
    };
    for (const auto& c : cases) EXPECT_EQ(PocketsphinxModelCatalog::localeForName(c.name), c.locale) << c.name;
}

TEST(PocketsphinxModelCatalog, DefaultRootHoldsTheInstalledEnglishModel) {
    EXPECT_EQ(PocketsphinxModelCatalog::defaultRoot(), "/usr/share/pocketsphinx/model");
    const auto locales = PocketsphinxModelCatalog().locales();
    EXPECT_NE(std::find(locales.begin(), locales.end(), "en-US"), locales.end());
}

}  // namespace
}  // namespace korvel::speech
