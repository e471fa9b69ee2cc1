/*
 * Exercises voice profiles through the reader service: saving, renaming, replacing, editing,
 * applying, deleting and describing them. Settings and profiles pass through `defaults`, voices
 * come from `driver`, and both are prepared before the reader is made or restarted, or are
 * followed by a catalogue refresh. Calls on the reader run inside onMain, and values needed later
 * are copied out of it. Successful changes are checked against the reader's list and often against
 * the exact stored text, while refused ones go through one helper that also proves nothing moved.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Reader/ReaderVoiceProfileError.h"
#include "Support/ReaderServiceFixture.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Adds one voice to the installed ones and stores it as the selection before make(), so the reader
// starts with a saved choice and profiles saved without further setup carry gmw/en-US.
class ReaderProfiles : public ReaderServiceTest {
protected:
    ReaderProfiles() {
        driver->installedVoices.push_back({"gmw/en-US", "English (America)", "en-US", ReaderVoiceQuality::standard});
        defaults->setText("reader.voiceIdentifier", "gmw/en-US");
        make();
    }

    // Runs `step`, which must throw a ReaderVoiceProfileError, and checks that the refusal left the
    // stored bytes, the list and the settings as they were. The error's message.
    template <class F>
    std::string refusal(F step) {
        // Kept as an optional, so a collection that was absent before the step must still be
        // absent after it.
        const std::optional<std::string> bytes = defaults->dataText("reader.voiceProfiles.v1");
        // Stays in place when the step throws nothing; it equals none of the expected messages, so
        // the comparison in the calling test then fails.
        std::string message = "(nothing thrown)";
        onMain([&] {
            const std::vector<ReaderVoiceProfile> before = reader->storedVoiceProfiles();
            const std::string voice = reader->selectedVoiceIdentifier();
            const float rate = reader->rate();
            try {
                step();
            } catch (const ReaderVoiceProfileError& error) {
                // Copied out because the error object ends with the handler, while the text is
                // needed for the checks below and as the result.
                message = error.description();
            }
            EXPECT_EQ(reader->storedVoiceProfiles(), before) << message;
            EXPECT_EQ(reader->selectedVoiceIdentifier(), voice);
            EXPECT_EQ(reader->rate(), rate);
        });
        EXPECT_EQ(defaults->dataText("reader.voiceProfiles.v1"), bytes) << message;
        return message;
    }

    // Saves the current settings under `name` and hands back the stored profile, whose identifier
    // the service chose. It expects success; a name that must be refused belongs in refusal().
    ReaderVoiceProfile save(const std::string& name) {
        ReaderVoiceProfile saved;
        onMain([&] { saved = reader->saveCurrentProfile(name); });
        return saved;
    }
};

const std::string invalidName = "Profile names must contain 1\u201380 characters and no control characters.";
const std::string invalidVoice = "The Voice Profile does not contain a valid voice identifier.";
const std::string invalidValues = "The Voice Profile contains an unsupported playback value.";

}  // namespace

TEST_F(ReaderProfiles, SavingStoresTheTrimmedNameWithTheCurrentSettingsExactly) {
    const ReaderVoiceProfile evening = save("  Evening  ");
    EXPECT_EQ(evening.name, "Evening");
    EXPECT_EQ(evening.voiceIdentifier, "gmw/en-US");
    // Compared as text, which fixes more than the values: keys in alphabetical order, no spaces,
    // and whole numbers written as 1 and not 1.0.
    EXPECT_EQ(defaults->dataText("reader.voiceProfiles.v1"),
              R"({"profiles":[{"id":")" + evening.id.uuidString() +
                  R"(","name":"Evening","pitch":1,"rate":0.5,"voiceIdentifier":"gmw/en-US","volume":1}],"schemaVersion":1})");

    // Trimming leaves nothing, so this name falls under the lower bound of one character.
    EXPECT_EQ(refusal([&] { reader->saveCurrentProfile("   "); }), invalidName);
    EXPECT_EQ(refusal([&] { reader->saveCurrentProfile(repeated("a", 81)); }), invalidName);
    // Here e and a combining accent make one visible character from two code points. 81 pairs are
    // refused, yet 80 pairs, which are 160 code points, pass below, so the limit counts visible
    // characters and not code points or bytes.
    EXPECT_EQ(refusal([&] { reader->saveCurrentProfile(repeated("e\u0301", 81)); }), invalidName);
    EXPECT_EQ(refusal([&] { reader->saveCurrentProfile("Late\tnight"); }), invalidName);
    // U+200B is an invisible zero-width space, a format character and not a control character in
    // the strict sense; names refuse it just the same.
    EXPECT_EQ(refusal([&] { reader->saveCurrentProfile("Late\u200Bnight"); }), invalidName);
    // Names are compared without regard to case, so this collides with the stored "Evening".
    EXPECT_EQ(refusal([&] { reader->saveCurrentProfile("EVENING"); }), "A Voice Profile with that name already exists.");
    // The result is compared byte for byte, so the accents must come back as separate code points
    // and not composed into single letters.
    EXPECT_EQ(save(repeated("e\u0301", 80)).name, repeated("e\u0301", 80));

    // Renaming to its own name in other letters passes; the position stays.
    const ReaderVoiceProfile night = save("Night");
    onMain([&] {
        reader->renameVoiceProfile(evening.id, "EVENING");
        EXPECT_EQ(reader->storedVoiceProfiles().front().name, "EVENING");
        EXPECT_EQ(reader->storedVoiceProfiles().front().id, evening.id);
    });
    // The same case-blind comparison applies, but now the name belongs to another profile, so what
    // passed for `evening` itself is refused for `night`.
    EXPECT_EQ(refusal([&] { reader->renameVoiceProfile(night.id, "evening"); }), "A Voice Profile with that name already exists.");
    EXPECT_EQ(refusal([&] { reader->renameVoiceProfile(UUID::random(), "Other"); }), "The Voice Profile is no longer available.");
}

TEST_F(ReaderProfiles, SavingWithoutAnyVoiceFailsOnTheVoiceFirst) {
    driver->installedVoices.clear();
    defaults->setText("reader.voiceIdentifier", "");
    // The restarted reader finds a stored empty selection and no installed voice, which leaves no
    // effective voice for a profile to take.
    restart();
    // The blank name is invalid as well; getting the voice message shows that the voice is checked
    // before the name.
    EXPECT_EQ(refusal([&] { reader->saveCurrentProfile("   "); }), invalidVoice);
}

TEST_F(ReaderProfiles, ReplacingAListChecksEveryRuleAndChangesNothingOnARefusal) {
    // Builds a profile with a fresh identifier and a valid name, so a row below fails through the
    // one value it gets wrong.
    const auto profile = [](std::string voice, float rate, float pitch, float volume) {
        return ReaderVoiceProfile{UUID::random(), "Evening", std::move(voice), rate, pitch, volume};
    };
    constexpr float infinity = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    // Gives the refusals a list that is not empty, so a replacement that cleared it before
    // checking would be noticed.
    save("Kept");
    struct Row {
        ReaderVoiceProfile profile;
        std::string error;
    };
    // The finite rows sit just outside their limits: 513 characters against 512, rate 0.09 against
    // 0.1, pitch 2.01 against 2.0 and volume -0.01 against 0. Infinity and NaN are refused too,
    // not clamped into range as an infinite stored setting might be.
    const Row rows[] = {
        {profile(repeated("v", 513), 0.5F, 1, 1), invalidVoice},
        {profile("", 0.5F, 1, 1), invalidVoice},
        {profile("voice\n", 0.5F, 1, 1), invalidVoice},
        {profile("v", 0.09F, 1, 1), invalidValues},
        {profile("v", 0.5F, 2.01F, 1), invalidValues},
        {profile("v", 0.5F, 1, -0.01F), invalidValues},
        {profile("v", infinity, 1, 1), invalidValues},
        {profile("v", 0.5F, 1, nan), invalidValues},
    };
    for (const Row& row : rows) EXPECT_EQ(refusal([&] { reader->replaceVoiceProfiles({row.profile}); }), row.error);

    // A repeated identifier is found before any profile's own fault.
    ReaderVoiceProfile badName = profile("v", 0.5F, 1, 1);
    // A replaced list is not trimmed as a saved name is, so the leading space is a fault of its
    // own that competes with the duplicate.
    badName.name = " Evening";
    ReaderVoiceProfile twin = profile("v", 0.5F, 1, 1);
    twin.id = badName.id;
    EXPECT_EQ(refusal([&] { reader->replaceVoiceProfiles({badName, twin}); }), "The Voice Profile collection contains a duplicate identifier.");

    // The bounds pass, a voice of 512 characters too, whether installed or not.
    onMain([&] {
        reader->replaceVoiceProfiles({profile(repeated("v", 512), 0.1F, 2.0F, 0.0F)});
        // One profile and not two: the new list takes the place of "Kept" and is not appended to
        // it.
        EXPECT_EQ(reader->storedVoiceProfiles().size(), 1U);
    });
}

TEST_F(ReaderProfiles, AnUnreadableCollectionLoadsNoProfilesAndKeepsItsBytesUntilAStore) {
    // Also the pattern for the damaged rows below: two of them hold this same record with one
    // thing wrong.
    const std::string valid = R"({"profiles":[{"id":"2F1C7A3E-6B4D-4C8E-9A51-0D3E7B2C1F40","name":"Evening","pitch":1,"rate":0.5,"voiceIdentifier":"gmw/en-US","volume":1}],"schemaVersion":1})";
    // The faults are a schema version other than 1, a profile without its volume, a name with a
    // trailing space, and text that does not parse. A single bad profile makes the whole
    // collection unreadable.
    const std::string rows[] = {
        R"({"profiles":[],"schemaVersion":2})",
        R"({"profiles":[{"id":"2F1C7A3E-6B4D-4C8E-9A51-0D3E7B2C1F40","name":"Evening","pitch":1,"rate":0.5,"voiceIdentifier":"gmw/en-US"}],"schemaVersion":1})",
        R"({"profiles":[{"id":"2F1C7A3E-6B4D-4C8E-9A51-0D3E7B2C1F40","name":"Evening ","pitch":1,"rate":0.5,"voiceIdentifier":"gmw/en-US","volume":1}],"schemaVersion":1})",
        "not JSON",
    };
    for (const std::string& bytes : rows) {
        defaults->setData("reader.voiceProfiles.v1", std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        restart();
        onMain([&] {
            EXPECT_TRUE(reader->storedVoiceProfiles().empty()) << bytes;
            EXPECT_EQ(reader->voiceProfileStorageWarning(), "Saved Voice Profiles could not be read and were not loaded.") << bytes;
        });
        EXPECT_EQ(defaults->dataText("reader.voiceProfiles.v1"), bytes);
        // Loading only reads, so a collection that this reader cannot understand is not
        // overwritten by merely starting up.
        EXPECT_TRUE(defaults->writes.empty());
    }
    // Storing even an empty list is enough: it replaces the unreadable bytes and takes the warning
    // away.
    onMain([&] { reader->replaceVoiceProfiles({}); });
    onMain([&] { EXPECT_FALSE(reader->voiceProfileStorageWarning()); });
    EXPECT_EQ(defaults->dataText("reader.voiceProfiles.v1"), R"({"profiles":[],"schemaVersion":1})");

    // Unknown keys are passed over; a value that is not data is no collection at all.
    std::string extra = valid;
    // Position 1 is just behind the opening brace, and the trailing comma keeps the text valid
    // JSON. The next insertion does the same inside the profile, so unknown keys are tried at both
    // levels.
    extra.insert(1, R"("note":"x",)");
    extra.insert(extra.find("\"name\""), R"("colour":"red",)");
    defaults->setData("reader.voiceProfiles.v1", std::vector<std::uint8_t>(extra.begin(), extra.end()));
    restart();
    onMain([&] {
        ASSERT_EQ(reader->storedVoiceProfiles().size(), 1U);
        EXPECT_EQ(reader->storedVoiceProfiles().front().name, "Evening");
        EXPECT_FALSE(reader->voiceProfileStorageWarning());
    });
    // The same JSON stored as a text value and not as data. It yields no profiles, but unlike
    // damaged data it raises no warning.
    defaults->setText("reader.voiceProfiles.v1", valid);
    restart();
    onMain([&] {
        EXPECT_TRUE(reader->storedVoiceProfiles().empty());
        EXPECT_FALSE(reader->voiceProfileStorageWarning());
    });
}

TEST_F(ReaderProfiles, EditsKeepIdentityAndGuardAgainstChangesElsewhere) {
    // The voice has to be installed while "Evening" is saved, because saving takes the effective
    // voice; an uninstalled one would be replaced by the fallback.
    driver->installedVoices.push_back({"voice.gone", "Gone", "en-GB", ReaderVoiceQuality::enhanced});
    onMain([&] { reader->refreshVoiceCatalog(); });
    onMain([&] { reader->setSelectedVoiceIdentifier("voice.gone"); });
    const ReaderVoiceProfile evening = save("Evening");
    onMain([&] { reader->setSelectedVoiceIdentifier("gmw/en-US"); });
    const ReaderVoiceProfile night = save("Night");
    // Removes voice.gone, the last one added. The refresh that follows is what makes the reader
    // notice.
    driver->installedVoices.pop_back();
    onMain([&] { reader->refreshVoiceCatalog(); });

    // Keeping the opened voice passes although it is gone; another missing voice does not.
    ReaderVoiceProfile edited = evening;
    edited.name = " Dusk ";
    edited.rate = 0.8F;
    ReaderVoiceProfile stored;
    // The second argument is the profile as it was when editing began. It is compared with what is
    // stored now, and its voice is the one that may be kept although uninstalled. The edited name
    // is trimmed as on saving.
    onMain([&] { stored = reader->updateVoiceProfile(edited, evening); });
    EXPECT_EQ(stored.name, "Dusk");
    EXPECT_EQ(stored.id, evening.id);
    onMain([&] {
        EXPECT_EQ(reader->storedVoiceProfiles().front(), stored);
        EXPECT_EQ(reader->storedVoiceProfiles().back(), night);
    });
    ReaderVoiceProfile elsewhere = stored;
    elsewhere.voiceIdentifier = "voice.missing";
    EXPECT_EQ(refusal([&] { reader->updateVoiceProfile(elsewhere, stored); }),
              "Select an installed voice, or keep the profile\u2019s original saved voice.");
    // The opened copy is stale once the profile was renamed on the settings page.
    onMain([&] { reader->renameVoiceProfile(evening.id, "Evening again"); });
    // `stored` still says "Dusk" while the list says "Evening again", so saving would silently
    // undo the rename.
    EXPECT_EQ(refusal([&] { reader->updateVoiceProfile(edited, stored); }),
              "This Voice Profile changed while it was being edited. Close and reopen the editor before saving.");
    ReaderVoiceProfile otherID = edited;
    otherID.id = UUID::random();
    // `stored` is stale here as well, yet the unknown identifier is what gets reported, so it is
    // looked up before the copies are compared.
    EXPECT_EQ(refusal([&] { reader->updateVoiceProfile(otherID, stored); }), "The Voice Profile is no longer available.");

    EXPECT_EQ(refusal([&] { reader->deleteVoiceProfile(UUID::random()); }), "The Voice Profile is no longer available.");
    onMain([&] {
        reader->deleteVoiceProfile(evening.id);
        reader->deleteVoiceProfile(night.id);
    });
    // Deleting the last profile writes an empty collection and does not remove the key.
    EXPECT_EQ(defaults->dataText("reader.voiceProfiles.v1"), R"({"profiles":[],"schemaVersion":1})");
}

TEST_F(ReaderProfiles, ApplyingAssignsAllFourSettingsAndMatchesThem) {
    onMain([&] {
        reader->setRate(0.7F);
        reader->setPitch(1.5F);
        reader->setVolume(0.25F);
    });
    const ReaderVoiceProfile evening = save("Evening");
    onMain([&] {
        // False keeps the profiles, so `evening` is still there to be applied after the settings
        // have moved away from it.
        reader->resetPreferences(false);
        EXPECT_FALSE(reader->voiceProfileMatchesCurrentSettings(evening));
    });
    // Drops the writes made by the setters, the save and the reset, so the list checked below
    // comes from applying alone.
    defaults->writes.clear();
    onMain([&] {
        reader->applyVoiceProfile(evening.id);
        EXPECT_TRUE(reader->voiceProfileMatchesCurrentSettings(evening));
    });
    // The order is part of the check: voice, rate, pitch, volume, each written once.
    EXPECT_EQ(defaults->writes, (std::vector<std::string>{"reader.voiceIdentifier", "reader.rate", "reader.pitch", "reader.volume"}));
    EXPECT_EQ(refusal([&] { reader->applyVoiceProfile(UUID::random()); }), "The Voice Profile is no longer available.");

    // Applies the profile again before each change, so the four checks are independent and a
    // mismatch can come only from the one setting just altered.
    const auto differs = [&](auto change) {
        bool matches = true;
        onMain([&] {
            reader->applyVoiceProfile(evening.id);
            change();
            matches = reader->voiceProfileMatchesCurrentSettings(evening);
        });
        return !matches;
    };
    EXPECT_TRUE(differs([&] { reader->setSelectedVoiceIdentifier("voice.zoe"); }));
    // The saved rate is 0.7, so a hundredth is already enough for a mismatch.
    EXPECT_TRUE(differs([&] { reader->setRate(0.71F); }));
    EXPECT_TRUE(differs([&] { reader->setPitch(1.0F); }));
    EXPECT_TRUE(differs([&] { reader->setVolume(0.5F); }));
}

TEST_F(ReaderProfiles, QueriesDescribeTheVoiceAndTheProblemsOfAProfile) {
    onMain([&] { reader->setSelectedVoiceIdentifier("voice.thomas"); });
    const ReaderVoiceProfile thomas = save("Thomas");
    onMain([&] { reader->setSelectedVoiceIdentifier("voice.moira"); });
    // The profile takes the effective voice, not the uninstalled selection.
    const ReaderVoiceProfile fallback = save("Fallback");
    EXPECT_EQ(fallback.voiceIdentifier, "voice.karen");
    onMain([&] {
        // Replacing the list is how a profile with an uninstalled voice gets in here; saving with
        // voice.moira selected stored voice.karen instead.
        reader->replaceVoiceProfiles({thomas, fallback, {UUID::random(), "Evening", "voice.moira", 0.5F, 1, 1}});
        const ReaderVoiceProfile evening = reader->storedVoiceProfiles().back();
        EXPECT_EQ(reader->voiceDescription(thomas), "Thomas \u2014 fr-FR \u2014 Premium");
        EXPECT_EQ(reader->voiceDescription(fallback), "Karen \u2014 en-AU \u2014 Standard");
        EXPECT_EQ(reader->voiceDescription(evening), "Saved voice unavailable on this computer");
        // Having no profile chosen is not a problem, unlike an identifier that matches nothing,
        // which is reported below.
        EXPECT_EQ(reader->voiceProfilePlaybackIssue(std::nullopt), std::nullopt);
        EXPECT_EQ(reader->voiceProfilePlaybackIssue(thomas.id), std::nullopt);
        EXPECT_EQ(reader->voiceProfilePlaybackIssue(UUID::random()),
                  "The selected Voice Profile is unavailable. New readings use your current Reader settings until you choose another profile.");
        EXPECT_EQ(reader->voiceProfilePlaybackIssue(evening.id),
                  "The voice saved in Evening is unavailable on this computer. New readings use your current Reader settings until that "
                  "voice is available or you choose another profile.");
        // The settings list them by name; the stored order stays the user's.
        std::vector<std::string> names;
        for (const ReaderVoiceProfile& profile : reader->voiceProfiles()) names.push_back(profile.name);
        EXPECT_EQ(names, (std::vector<std::string>{"Evening", "Fallback", "Thomas"}));
        EXPECT_EQ(reader->storedVoiceProfiles().front().name, "Thomas");
    });
}
