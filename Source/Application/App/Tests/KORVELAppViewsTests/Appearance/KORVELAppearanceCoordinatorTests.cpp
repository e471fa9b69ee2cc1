/*
 * Checks how skin and font size choices are turned into text, read from a defaults file, changed
 * and saved. A coordinator reads the stored texts once, while it is constructed, so the tests fill
 * the store first and construct afterwards. Later assignments go through its setters, which write
 * to the store and signal real changes, observed here with signal spies. The last test makes the
 * store refuse writes and expects the choice to hold in memory.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <memory>

#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"

using namespace korvel;
using namespace korvel::test;

namespace {
using Coordinator = KORVELAppearanceCoordinator;
}

TEST(KORVELAppearanceValues, RawValuesTitlesAndScalesRoundTrip) {
    // Both directions are checked for the whole list, so two values sharing one raw text would
    // fail here.
    for (auto skin : allInterfaceSkins) EXPECT_EQ(interfaceSkinFromRaw(rawValueOf(skin)), skin);
    for (auto size : allFontSizes) EXPECT_EQ(fontSizeFromRaw(rawValueOf(size)), size);
    for (auto mode : allColorModes) EXPECT_EQ(colorModeFromRaw(rawValueOf(mode)), mode);
    EXPECT_EQ(titleOf(KORVELInterfaceSkin::techDark), "Tech-Dark");
    EXPECT_EQ(titleOf(KORVELFontSize::extraLarge), "Extra Large");
    EXPECT_EQ(rawValueOf(KORVELFontSize::extraLarge), "extra-large");
    EXPECT_DOUBLE_EQ(scaleFactorOf(KORVELFontSize::large), 1.15);
    // Parsing is exact: the title "Tech-Dark" is not the raw value "tech-dark". An unknown text
    // gives an empty result, not a default, and leaves the fallback to the caller.
    EXPECT_FALSE(interfaceSkinFromRaw("Tech-Dark"));
    EXPECT_FALSE(colorModeFromRaw("system"));
}

TEST(KORVELAppearanceCoordinator, ReadsMigratesAndRewritesStoredChoices) {
    struct Case {
        const char* name;
        // No value means that the key is never written, which is different from storing an empty
        // text.
        std::optional<std::string> storedSkin;
        std::optional<std::string> storedSize;
        KORVELInterfaceSkin skin;
        KORVELFontSize size;
        std::optional<std::string> skinAfter;  // what the key holds after construction
        std::optional<std::string> sizeAfter;
    };
    // Skins and sizes are treated differently. A stored skin is rewritten to the current id of the
    // skin chosen, so "hi-tech-space" becomes "tech-dark" and the unrecognised "Tech-Dark" becomes
    // "standard". An unrecognised size such as "extraLarge" also yields the standard size, but its
    // stored text stays as it was.
    const std::vector<Case> cases = {
        {"nothing stored", std::nullopt, std::nullopt, KORVELInterfaceSkin::standard, KORVELFontSize::standard, std::nullopt,
         std::nullopt},
        {"older dark id", "hi-tech-space", std::nullopt, KORVELInterfaceSkin::techDark, KORVELFontSize::standard, "tech-dark",
         std::nullopt},
        {"older standard id", "business-office", std::nullopt, KORVELInterfaceSkin::standard, KORVELFontSize::standard,
         "standard", std::nullopt},
        {"case differs", "Tech-Dark", std::nullopt, KORVELInterfaceSkin::standard, KORVELFontSize::standard, "standard",
         std::nullopt},
        {"current ids", "tech-light", "extra-large", KORVELInterfaceSkin::techLight, KORVELFontSize::extraLarge, "tech-light",
         "extra-large"},
        {"font case name", std::nullopt, "extraLarge", KORVELInterfaceSkin::standard, KORVELFontSize::standard, std::nullopt,
         "extraLarge"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder per case, so that nothing stored by one row is read by the next.
        TemporaryFolder folder;
        auto defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
        // Must happen before the coordinator is constructed, as that is when the stored values are
        // read and rewritten.
        if (c.storedSkin) defaults->setText(Coordinator::skinKey, *c.storedSkin);
        if (c.storedSize) defaults->setText(Coordinator::fontSizeKey, *c.storedSize);
        Coordinator coordinator(defaults);
        EXPECT_EQ(coordinator.interfaceSkin(), c.skin);
        EXPECT_EQ(coordinator.fontSize(), c.size);
        EXPECT_EQ(defaults->text(Coordinator::skinKey), c.skinAfter);
        EXPECT_EQ(defaults->text(Coordinator::fontSizeKey), c.sizeAfter);
        // With neither key stored, construction must write nothing at all, not even a defaults
        // file.
        if (!c.storedSkin && !c.storedSize) {
            EXPECT_FALSE(std::filesystem::exists(folder / "defaults.json"));
        }
    }
}

TEST(KORVELAppearanceCoordinator, EveryAssignmentWritesOnlyChangesSignal) {
    TemporaryFolder folder;
    auto defaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    Coordinator coordinator(defaults);
    QSignalSpy skinChanged(&coordinator, &Coordinator::interfaceSkinChanged);
    QSignalSpy sizeChanged(&coordinator, &Coordinator::fontSizeChanged);

    // Standard is already the current skin, so no signal is due, but the key was absent and the
    // assignment has to store it.
    coordinator.setInterfaceSkin(KORVELInterfaceSkin::standard);
    EXPECT_EQ(defaults->text(Coordinator::skinKey), "standard");
    EXPECT_EQ(skinChanged.count(), 0);
    // Assigning one choice must not write the other one's key.
    EXPECT_FALSE(defaults->text(Coordinator::fontSizeKey));

    coordinator.setInterfaceSkin(KORVELInterfaceSkin::techDark);
    EXPECT_EQ(coordinator.interfaceSkin(), KORVELInterfaceSkin::techDark);
    EXPECT_EQ(defaults->text(Coordinator::skinKey), "tech-dark");
    EXPECT_EQ(skinChanged.count(), 1);
    EXPECT_EQ(sizeChanged.count(), 0);

    coordinator.setFontSize(KORVELFontSize::large);
    // The repeated assignment is the point: the count below stays at one, because the second call
    // changes nothing.
    coordinator.setFontSize(KORVELFontSize::large);
    EXPECT_EQ(defaults->text(Coordinator::fontSizeKey), "large");
    EXPECT_EQ(sizeChanged.count(), 1);
    EXPECT_EQ(skinChanged.count(), 1);
    // A new store on the same file reads what was written.
    EXPECT_EQ(JSONFileUserDefaults(folder / "defaults.json").text(Coordinator::skinKey), "tech-dark");
}

TEST(KORVELAppearanceCoordinator, RefusedWriteKeepsTheChoiceAndNeverThrows) {
    TemporaryFolder folder;
    // A file where the folder should be: every write fails, even for root.
    writeFileAtomically(folder / "blocker", "");
    // The path runs through a regular file, so the folder it needs cannot be created.
    auto defaults = std::make_shared<JSONFileUserDefaults>(folder / "blocker" / "defaults.json");
    // Proves that the store really does throw. Without it, the checks below would pass even if the
    // writes had succeeded.
    EXPECT_THROW(defaults->setText("probe", "x"), FileError);
    Coordinator coordinator(defaults);
    QSignalSpy skinChanged(&coordinator, &Coordinator::interfaceSkinChanged);
    EXPECT_NO_THROW(coordinator.setInterfaceSkin(KORVELInterfaceSkin::techLight));
    EXPECT_NO_THROW(coordinator.setFontSize(KORVELFontSize::small));
    // The choice applies for the running session although it could not be saved, and its signal is
    // still sent once.
    EXPECT_EQ(coordinator.interfaceSkin(), KORVELInterfaceSkin::techLight);
    EXPECT_EQ(coordinator.fontSize(), KORVELFontSize::small);
    EXPECT_EQ(skinChanged.count(), 1);
    // The refused value must not remain readable in the store either, or the store would disagree
    // with its file.
    EXPECT_FALSE(defaults->text(Coordinator::skinKey));
}
