/*
 * Tests equality of speech cues and of speech requests. Both tests begin with a base value that
 * equals itself, then give a fresh copy to each mutator in a table and expect the result to differ
 * from the base. The label in the row is printed on failure, so it names the change that equality
 * overlooked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "Reader/ReaderSpeechCue.h"
#include "Reader/ReaderSpeechRequest.h"

using namespace korvel;

TEST(ReaderSpeechCue, EqualOnlyWhenEveryFieldAndTheKindsPayloadMatch) {
    const ReaderSpeechCue base{7, "SOURCE", UUID::random(), ReaderSpeechCue::Kind::word("one"), 0.5f, 12.25};
    EXPECT_EQ(base, base);
    struct Case {
        const char* change;
        std::function<void(ReaderSpeechCue&)> apply;
    };
    // The number rows use small changes, 0.5 to 0.50001 and 12.25 to 12.250001, so a comparison
    // with a loose tolerance would fail here. The phoneme row keeps the payload "one" and changes
    // just the case, which shows that the payload alone does not decide equality.
    const Case cases[] = {
        {"revision", [](ReaderSpeechCue& c) { c.revision = 8; }},
        {"sourceID", [](ReaderSpeechCue& c) { c.sourceID = "OTHER"; }},
        {"utteranceID", [](ReaderSpeechCue& c) { c.utteranceID = UUID::random(); }},
        {"word", [](ReaderSpeechCue& c) { c.kind = ReaderSpeechCue::Kind::word("two"); }},
        {"kind case", [](ReaderSpeechCue& c) { c.kind = ReaderSpeechCue::Kind::phoneme("one"); }},
        {"kind without payload", [](ReaderSpeechCue& c) { c.kind = ReaderSpeechCue::Kind::started(); }},
        {"rate", [](ReaderSpeechCue& c) { c.rate = 0.50001f; }},
        {"uptime", [](ReaderSpeechCue& c) { c.uptime = 12.250001; }},
    };
    for (const auto& c : cases) {
        ReaderSpeechCue changed = base;
        c.apply(changed);
        EXPECT_NE(changed, base) << c.change;
    }
    // Kinds without a payload compare by their case alone.
    EXPECT_EQ(ReaderSpeechCue::Kind::finished(), ReaderSpeechCue::Kind::finished());
    EXPECT_NE(ReaderSpeechCue::Kind::finished(), ReaderSpeechCue::Kind::cancelled());
}

TEST(ReaderSpeechRequest, EqualOnlyWhenAllSevenFieldsMatchExactly) {
    const ReaderSpeechRequest base{UUID::random(), "Hello.", "voice.one", 0.5f, 1.0f, 1.0f, false};
    EXPECT_EQ(base, base);
    struct Case {
        const char* change;
        std::function<void(ReaderSpeechRequest&)> apply;
    };
    // nextafter gives the neighbouring float, the smallest change possible, so rate and pitch must
    // be compared exactly. An absent voice is a different value from a present one.
    const Case cases[] = {
        {"utteranceID", [](ReaderSpeechRequest& r) { r.utteranceID = UUID::random(); }},
        {"text", [](ReaderSpeechRequest& r) { r.text = "Hello"; }},
        {"voice absent", [](ReaderSpeechRequest& r) { r.voiceIdentifier.reset(); }},
        {"voice", [](ReaderSpeechRequest& r) { r.voiceIdentifier = "voice.two"; }},
        {"rate by one step", [](ReaderSpeechRequest& r) { r.rate = std::nextafter(0.5f, 1.0f); }},
        {"pitch", [](ReaderSpeechRequest& r) { r.pitch = std::nextafter(1.0f, 0.0f); }},
        {"volume", [](ReaderSpeechRequest& r) { r.volume = 0.9f; }},
        {"requiresExactVoice", [](ReaderSpeechRequest& r) { r.requiresExactVoice = true; }},
    };
    for (const auto& c : cases) {
        ReaderSpeechRequest changed = base;
        c.apply(changed);
        EXPECT_NE(changed, base) << c.change;
    }
}
