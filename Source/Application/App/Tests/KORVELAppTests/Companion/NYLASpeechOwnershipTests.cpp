/*
 * Checks which utterance owns the mouth animation as speech cues arrive. The state holds the
 * source, the utterance, whether it is audible, the last revision and the time of the last
 * phoneme; accept() moves it on by one cue, and seed() sets it from the cue that is current. Both
 * tests compare the whole state after the call, so a field that changes unexpectedly fails the
 * row. Each row works on its own copy.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Companion/NYLASpeechOwnership.h"

using namespace korvel;

namespace {

using Kind = ReaderSpeechCue::Kind;
// The phoneme time expected whenever no phoneme of the current owner has been stamped; every
// finite uptime is later than it.
constexpr double none = -std::numeric_limits<double>::infinity();

const UUID mine = UUID::random();
const UUID other = UUID::random();
const NYLASpeechOwnership::Sources sources{"REPLY"};

// The defaults describe a cue of the owned utterance from the accepted source, so a row spells out
// only what differs.
ReaderSpeechCue cue(std::uint64_t revision, Kind kind, const UUID& utterance = mine, std::string source = "REPLY", double uptime = 50) {
    return ReaderSpeechCue{.revision = revision, .sourceID = std::move(source), .utteranceID = utterance, .kind = std::move(kind), .rate = 0.5f,
                           .uptime = uptime};
}

// Owns `mine` of "REPLY" at revision 5, audibly or not.
NYLASpeechOwnership owning(bool audible) {
    NYLASpeechOwnership ownership;
    ownership.sourceID = "REPLY";
    ownership.utteranceID = mine;
    ownership.audible = audible;
    // Cues of revision 6 in the rows are newer than this and one of revision 5 is not.
    ownership.revision = 5;
    // Differs both from the default cue uptime of 50 and from `none`, so a time that was kept,
    // stamped or reset can be told apart.
    ownership.phonemeTime = 40;
    return ownership;
}

// The result and the state are separate expectations because a refused cue can still change the
// state, by moving the revision on or clearing the owner.
struct Row {
    const char* name;
    NYLASpeechOwnership before;
    ReaderSpeechCue cue;
    bool accepted;
    NYLASpeechOwnership after;
};

// Takes the state by value, so an expected state can be written as a known one plus its
// differences without touching the original.
NYLASpeechOwnership with(NYLASpeechOwnership ownership, auto change) {
    change(ownership);
    return ownership;
}

}  // namespace

TEST(NYLASpeechOwnershipTest, AcceptsOnlyNewerCuesOfItsSourcesAndFollowsTheOwnedUtterance) {
    // A cue from a foreign source is refused, yet it still moves the revision to 6 while the owner
    // is dropped.
    const NYLASpeechOwnership cleared = with(NYLASpeechOwnership{}, [](auto& o) { o.revision = 6; });
    // The revision is checked first: a stale cue changes nothing, even a started one. Revision 1
    // << 63 would be negative if read as signed, and cue 7 would then look newer. Queued and
    // started cues take ownership and reset the phoneme time; the other kinds need the owned
    // utterance, and words and phonemes also need it to be audible. Where such a cue is refused,
    // the revision still advances to 6.
    const std::vector<Row> rows{
        {"a revision not newer is ignored, even started", owning(false), cue(5, Kind::started(), other), false, owning(false)},
        {"revision compared unsigned", with(owning(true), [](auto& o) { o.revision = 1ull << 63; }), cue(7, Kind::word("hi")), false,
         with(owning(true), [](auto& o) { o.revision = 1ull << 63; })},
        {"a foreign source clears the owner", owning(true), cue(6, Kind::word("hi"), mine, "OTHER"), false, cleared},
        {"queued owns silently", NYLASpeechOwnership{}, cue(6, Kind::queued()), true,
         with(owning(false), [](auto& o) { o.revision = 6, o.phonemeTime = none; })},
        {"started owns audibly", owning(false), cue(6, Kind::started(), other), true,
         with(owning(true), [](auto& o) { o.revision = 6, o.utteranceID = other, o.phonemeTime = none; })},
        {"paused of the owned utterance silences", owning(true), cue(6, Kind::paused()), true,
         with(owning(false), [](auto& o) { o.revision = 6; })},
        {"finished of the owned utterance silences", owning(true), cue(6, Kind::finished()), true,
         with(owning(false), [](auto& o) { o.revision = 6; })},
        {"cancelled of the owned utterance silences", owning(true), cue(6, Kind::cancelled()), true,
         with(owning(false), [](auto& o) { o.revision = 6; })},
        {"finished of another utterance", owning(true), cue(6, Kind::finished(), other), false,
         with(owning(true), [](auto& o) { o.revision = 6; })},
        {"resumed of the owned utterance", owning(false), cue(6, Kind::resumed()), true, with(owning(true), [](auto& o) { o.revision = 6; })},
        {"resumed of another utterance", owning(false), cue(6, Kind::resumed(), other), false,
         with(owning(false), [](auto& o) { o.revision = 6; })},
        {"word while audible", owning(true), cue(6, Kind::word("hi")), true, with(owning(true), [](auto& o) { o.revision = 6; })},
        {"word while silent", owning(false), cue(6, Kind::word("hi")), false, with(owning(false), [](auto& o) { o.revision = 6; })},
        {"phoneme stamps its uptime", owning(true), cue(6, Kind::phoneme("AA"), mine, "REPLY", 61.5), true,
         with(owning(true), [](auto& o) { o.revision = 6, o.phonemeTime = 61.5; })},
        {"phoneme while silent", owning(false), cue(6, Kind::phoneme("AA")), false, with(owning(false), [](auto& o) { o.revision = 6; })},
        {"phoneme of another utterance", owning(true), cue(6, Kind::phoneme("AA"), other), false,
         with(owning(true), [](auto& o) { o.revision = 6; })},
    };
    for (const Row& row : rows) {
        NYLASpeechOwnership ownership = row.before;
        EXPECT_EQ(ownership.accept(row.cue, sources), row.accepted) << row.name;
        EXPECT_EQ(ownership, row.after) << row.name;
    }
}

TEST(NYLASpeechOwnershipTest, SeedingStartsFromTheCurrentCueWithoutReplayingIt) {
    // Shared by the word, phoneme and resumed rows: the cue's revision is taken over, but the
    // phoneme time is reset even for a phoneme cue, because that sound is already in the past.
    const NYLASpeechOwnership seeded = with(owning(true), [](auto& o) { o.revision = 9, o.phonemeTime = none; });
    const struct {
        const char* name;
        std::optional<ReaderSpeechCue> cue;
        NYLASpeechOwnership after;
    } rows[] = {
        {"no cue only clears", std::nullopt, with(NYLASpeechOwnership{}, [](auto& o) { o.revision = 5; })},
        {"a foreign source only clears", cue(9, Kind::word("hi"), mine, "OTHER"), with(NYLASpeechOwnership{}, [](auto& o) { o.revision = 5; })},
        {"a word owns audibly", cue(9, Kind::word("hi")), seeded},
        {"a phoneme owns audibly without stamping", cue(9, Kind::phoneme("AA")), seeded},
        {"resumed owns audibly", cue(9, Kind::resumed()), seeded},
        {"queued owns silently", cue(9, Kind::queued()), with(seeded, [](auto& o) { o.audible = false; })},
        {"finished owns silently", cue(9, Kind::finished()), with(seeded, [](auto& o) { o.audible = false; })},
        {"an older revision is taken as it is", cue(2, Kind::paused(), other),
         with(seeded, [](auto& o) { o.audible = false, o.revision = 2, o.utteranceID = other; })},
    };
    for (const auto& row : rows) {
        // Starts from an audible owner at revision 5, so the rows that only clear prove that the
        // old owner goes and its revision stays. Seeding does not compare revisions: the cue of
        // revision 2 replaces 5.
        NYLASpeechOwnership ownership = owning(true);
        ownership.seed(row.cue, sources);
        EXPECT_EQ(ownership, row.after) << row.name;
    }
}
