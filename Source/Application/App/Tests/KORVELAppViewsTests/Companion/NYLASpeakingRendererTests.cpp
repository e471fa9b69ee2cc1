/*
 * Tests how the speaking figure follows speech cues: when it replaces the sprite, which mouth
 * frames it plays, when the figure sways, and when it settles back to rest. Cues go from a
 * publisher to the renderer on one virtual executor, which also finishes the mouth frame builds,
 * and a separate uptime value is moved along with that clock. A test normally configures a
 * character, lays the figure out, publishes a started cue and then words or phonemes, and reads
 * the resulting layers and animations. The frame builder is counted, so that sharing and caching
 * can be checked. The last tests paint the layers and compare or save the pixels.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Companion/CompanionSpriteCrop.h"
#include "Companion/CompanionSpriteDigests.h"
#include "Companion/NYLAMouthFrameCache.h"
#include "Companion/OskaSpriteAtlasStore.h"
#include "KORVELBuildPaths.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "Reader/ReaderSpeechProgress.h"
#include "Support/Artifacts.h"
#include "Views/Companion/CompanionLayer.h"
#include "Views/Companion/CompanionLayerPainter.h"
#include "Views/Companion/CompanionLayerView.h"
#include "Views/Companion/CompanionSpriteQImage.h"
#include "Views/Companion/NYLASpeakingRenderer.h"

namespace korvel {
namespace {

using Kind = ReaderSpeechCue::Kind;
using Character = CompanionCharacter;

// The shipped sheets, read once for the whole run.
std::shared_ptr<const OskaSpriteAtlas> shippedAtlas(const char* name) {
    // The store lives in a local static, created on the first call and kept for later ones, so the
    // tests share its atlases.
    static OskaSpriteAtlasStore store(
        [](std::string_view sheet) -> std::optional<std::filesystem::path> {
            return std::filesystem::path(KORVEL_PACKAGED_RESOURCES_DIR) / "Companion" / (std::string(sheet) + ".png");
        },
        builtInCompanionSpriteDigests());
    const OskaSpriteAtlas::Outcome outcome = store.fixedAtlas(name);
    // EXPECT rather than ASSERT, because ASSERT needs a void function. After a failure the result
    // is null, and a caller that dereferences it has to take that into account.
    EXPECT_TRUE(outcome.ok()) << name;
    return outcome.ok() ? outcome.value() : nullptr;
}

std::shared_ptr<const OskaSpriteAtlas> atlasOf(Character character) {
    if (character == Character::tarin) return shippedAtlas("TARIN");
    if (character == Character::oska) return shippedAtlas("OSKA");
    return shippedAtlas("KORVEL");
}

const std::vector<CompanionLayerImage>& imagesOf(const CompanionKeyframeAnimation& animation) {
    // std::get throws if the animation holds another kind of value. The sway holds transforms, for
    // example, so this works for mouth animations only.
    return std::get<std::vector<CompanionLayerImage>>(animation.values);
}

// One renderer on a virtual clock, fed by a Reader publisher whose uptime the test moves with
// the clock. The face rig runs on the same executor and is counted; it can be made to fail.
class NYLASpeakingRendererTest : public ::testing::Test {
protected:
    // The members below are built with this executor, so it stands first: it is constructed before
    // them and destroyed after them.
    TestExecutor main;
    // In seconds, and read afresh through the publisher's callback each time. It does not move
    // with the executor's clock unless elapse() is used.
    double uptime = 1000;
    ReaderSpeechProgress progress{main, [this] { return uptime; }};
    int rigRuns = 0;
    bool rigFails = false;
    // Counts each run before looking at the failure flag, so failed builds count as well. The flag
    // is read when the build runs; set it before configuring a character.
    NYLAMouthFrameCache frames{[this](const CompanionSpriteImage& head, bool isTarin) {
                                   ++rigRuns;
                                   if (rigFails) return NYLAMouthFrameCache::Outcome::failure(OriginalArtSpeechFaceRig::Failure::invalidHead);
                                   return OriginalArtSpeechFaceRig::frames(head, isTarin);
                               },
                               &main};
    NYLASpeakingRenderer renderer{main, &frames};
    std::shared_ptr<CompanionLayer> sprite = CompanionLayer::make(main, "sprite");
    // Used for every cue that does not name another utterance, so successive publishes count as
    // one continuous utterance.
    UUID utterance = UUID::random();
    // The only source the renderer is told to follow. A cue published under any other name is
    // foreign to it.
    NYLASpeechOwnership::Sources sources{"REPLY"};

    NYLASpeakingRendererTest() {
        // Mirrors the renderer into the sprite: exactly one of the two is meant to show. The tests
        // read sprite->isHidden() to see that the callback was called.
        renderer.visibilityChanged = [this] { sprite->setHidden(renderer.isPresenting()); };
    }

    // Runs the step on the executor and then everything it queued, such as frame builds, before
    // returning. That is why capturing by reference is enough, and why the results can be checked
    // on the next line.
    template <class F>
    void onMain(F step) {
        main.post([&] { step(); });
        main.runUntilIdle();
    }

    void configure(NYLASpeakingRenderer& target, Character character, bool allowed = true, CompanionDressColour colour = CompanionDressColour::blue) {
        onMain([&] { target.configure(&progress, sources, allowed, atlasOf(character), colour, character, CompanionTarinOutfit::black); });
    }
    void configure(Character character, bool allowed = true) { configure(renderer, character, allowed); }

    void publish(Kind kind, float rate = 0.5f, std::string source = "REPLY", std::optional<UUID> of = std::nullopt) {
        onMain([&] { progress.publish(source, of.value_or(utterance), kind, rate); });
    }

    // Moves the clock and the publisher's uptime together.
    void elapse(double seconds) {
        // Raised before the clock advances, so work that becomes due during advance() already
        // reads the new uptime. Seconds are rounded to whole nanoseconds: 0.285 becomes
        // 285,000,000.
        uptime += seconds;
        main.advance(std::chrono::nanoseconds(std::llround(seconds * 1e9)));
    }

    // Configured for `character`, laid out, frames built and speaking.
    void speaking(Character character, QRectF rect = QRectF(0, 0, 192, 208)) {
        // The order matters: configuring builds the frames, layout gives the figure its size, and
        // only the started cue makes it present. A failed ASSERT leaves this helper but not the
        // calling test.
        configure(character);
        renderer.layout(rect);
        ASSERT_FALSE(renderer.headFrames().empty());
        publish(Kind::started());
        ASSERT_TRUE(renderer.isPresenting());
    }

    std::uint64_t latestRevision() {
        std::uint64_t revision = 0;
        // Dereferences the latest cue, so at least one has to have been published before.
        onMain([&] { revision = progress.latestCue()->revision; });
        return revision;
    }

    // Null when no mouth animation is attached to the head. Tarin's mouth moves on the figure
    // layer under figureMouthKey and is not seen here.
    const CompanionKeyframeAnimation* mouth() const { return renderer.head()->animation(NYLASpeakingRenderer::mouthKey); }
    CompanionLayerImage shownMouth() const {
        // The value on show at the current clock time, with a running animation applied.
        // contents() gives only the resting value beneath it.
        return std::get<CompanionLayerImage>(renderer.head()->presentedValue(CompanionLayerProperty::contents, main.now()));
    }
};

// Checks the layer tree before any character is configured, then again after switching to Tarin.
TEST_F(NYLASpeakingRendererTest, BuildsItsTreeHiddenAndNamesItAfterTheInstalledArtwork) {
    const auto& layer = *renderer.layer();
    EXPECT_TRUE(layer.isHidden());
    EXPECT_EQ(layer.name(), "nyla.speaking");
    ASSERT_EQ(layer.sublayers().size(), 1u);
    const auto& stage = *layer.sublayers().front();
    EXPECT_EQ(stage.name(), "nyla.speechStage");
    ASSERT_EQ(stage.sublayers().size(), 2u);
    // Sublayers are listed from back to front, so the torso, which carries the head, is drawn over
    // the lower body.
    EXPECT_EQ(stage.sublayers()[0]->name(), "nyla.lowerBody");
    EXPECT_EQ(stage.sublayers()[1]->name(), "nyla.torso");
    EXPECT_EQ(stage.sublayers()[1]->sublayers().front()->name(), "nyla.head");
    EXPECT_EQ(renderer.figure()->name(), "tarin.figure");
    // Tarin's figure exists from the start but hangs nowhere until that character is installed,
    // when it replaces both body layers on the stage.
    EXPECT_EQ(renderer.figure()->superlayer(), nullptr);

    configure(Character::tarin);
    EXPECT_EQ(layer.name(), "tarin.speaking");
    EXPECT_EQ(stage.name(), "tarin.speechStage");
    ASSERT_EQ(stage.sublayers().size(), 1u);
    EXPECT_EQ(stage.sublayers().front(), renderer.figure());
    EXPECT_TRUE(layer.isHidden()) << "nothing is spoken yet";
}

// Follows one word through its whole animation, from the closed frame through open ones to closed
// again.
TEST_F(NYLASpeakingRendererTest, AWordMovesTheMouthFromClosedToClosedWhileTheSpriteIsHidden) {
    speaking(Character::oska);
    EXPECT_FALSE(renderer.layer()->isHidden());
    EXPECT_TRUE(sprite->isHidden()) << "told through visibilityChanged";
    EXPECT_EQ(mouth(), nullptr) << "started only presents";

    publish(Kind::word("hello"));
    const CompanionKeyframeAnimation* animation = mouth();
    ASSERT_NE(animation, nullptr);
    EXPECT_EQ(animation->valueCount(), 19u);
    EXPECT_NEAR(animation->duration, 0.285, 1e-9);
    EXPECT_EQ(animation->calculation, CompanionKeyframeAnimation::Calculation::discrete);
    // Nineteen values have 18 steps between them, so value i starts at i/18 of the duration and
    // the last one falls at its very end.
    EXPECT_DOUBLE_EQ(animation->keyTimes[9], 9.0 / 18.0);
    const CompanionLayerImage closed = renderer.headFrames().front();
    EXPECT_EQ(shownMouth(), closed) << "at its start";
    // The resting contents stay on the closed frame while the animation plays over them, so
    // removing the animation leaves the mouth closed.
    EXPECT_EQ(renderer.head()->contents(), closed);
    // 0.1 / 0.285 × 18 is about 6.3, so the seventh value is on show. The next step brings the
    // total to 0.3 s, past the end of the animation.
    elapse(0.1);
    EXPECT_NE(shownMouth(), closed) << "open while the word is spoken";
    elapse(0.2);
    EXPECT_FALSE(renderer.head()->hasAnimation(NYLASpeakingRenderer::mouthKey));
    EXPECT_EQ(shownMouth(), closed) << "and again after it";
}

// Checks the frames played for one phoneme, then the time during which words may not take over the
// mouth, and last the effect of a slow rate.
TEST_F(NYLASpeakingRendererTest, APhonemeOpensTheMouthToItsShapeAndHoldsOffWordsForAWhile) {
    speaking(Character::oska);
    publish(Kind::phoneme("AA"));
    const CompanionKeyframeAnimation* animation = mouth();
    ASSERT_NE(animation, nullptr);
    EXPECT_NEAR(animation->duration, 0.15, 1e-9);
    std::vector<CompanionLayerImage> expected;
    // Indexes into the 33 head frames, where 0 is closed. The mouth reaches frame 32 at the fourth
    // value and closes over the remaining six.
    for (int index : {0, 8, 24, 32, 26, 14, 7, 5, 2, 0}) expected.push_back(renderer.headFrames()[static_cast<std::size_t>(index)]);
    EXPECT_EQ(imagesOf(*animation), expected);

    // The phoneme's 0.15 s animation is over by now, so a null mouth below shows that the word
    // added none. The plan still lasts 0.15 s, not the 0.285 s of a word.
    elapse(0.3);
    publish(Kind::word("hello"));
    EXPECT_EQ(mouth(), nullptr) << "a word 0.3 s after a phoneme starts no mouth of its own";
    ASSERT_TRUE(renderer.currentPlan());
    EXPECT_NEAR(renderer.currentPlan()->duration, 0.15, 1e-9);
    EXPECT_TRUE(renderer.isPresenting());

    // Makes 0.4 s since the phoneme. The suppressed word in between must not start the hold again,
    // or this one would be refused as well.
    elapse(0.1);
    publish(Kind::word("hello"));
    ASSERT_NE(mouth(), nullptr) << "one 0.4 s after does";
    EXPECT_EQ(mouth()->valueCount(), 19u);

    publish(Kind::phoneme("AA"), 0.1f);
    ASSERT_NE(mouth(), nullptr);
    // The default rate of 0.5 plays this phoneme in 0.15 s. At 0.1 the ratio of the rates is 0.2,
    // which would stretch it to 0.75 s; the floor of 0.55 limits it to about 0.27 s.
    EXPECT_NEAR(mouth()->duration, 0.15 / 0.55, 1e-9) << "slow speech keeps a least speed";
}

// A word that interrupts another takes over from the opening on show, yet still ends on the closed
// frame.
TEST_F(NYLASpeakingRendererTest, AWordStartedWhileTheMouthIsOpenBeginsAtThatOpening) {
    speaking(Character::oska);
    publish(Kind::word("hello"));
    // 0.14 / 0.285 × 18 is about 8.8, so the first word is near its middle and has not closed yet.
    elapse(0.14);
    const CompanionLayerImage halfOpen = shownMouth();
    ASSERT_NE(halfOpen, renderer.headFrames().front());
    publish(Kind::word("hello"));
    ASSERT_NE(mouth(), nullptr);
    EXPECT_NE(imagesOf(*mouth()).front(), renderer.headFrames().front()) << "no jump to closed";
    EXPECT_EQ(imagesOf(*mouth()).back(), renderer.headFrames().front());
}

// Covers the sway's shape, the least time between two sways and its removal by a resize. The
// layout is twice 192 × 208, so every stage transform carries a scale of 2.
TEST_F(NYLASpeakingRendererTest, TarinSwaysOnItsFirstWordAtMostOnceEveryThreeAndAHalfSeconds) {
    speaking(Character::tarin, QRectF(0, 0, 384, 416));
    publish(Kind::word("hello"));
    EXPECT_NE(renderer.figure()->animation(NYLASpeakingRenderer::figureMouthKey), nullptr);
    const CompanionKeyframeAnimation* sway = renderer.stage()->animation(NYLASpeakingRenderer::swayKey);
    ASSERT_NE(sway, nullptr);
    EXPECT_EQ(sway->calculation, CompanionKeyframeAnimation::Calculation::linear);
    EXPECT_DOUBLE_EQ(sway->duration, 2.4);
    const auto& values = std::get<std::vector<QTransform>>(sway->values);
    // 145 values make 144 steps over 2.4 s, which is 60 a second. A quarter of the way is
    // therefore index 36.
    ASSERT_EQ(values.size(), 145u);
    EXPECT_EQ(values.front(), QTransform::fromScale(2, 2));
    EXPECT_EQ(values.back(), QTransform::fromScale(2, 2));
    // p = 1/4: the widest lean and half the stretch, both about y = 8.
    const QTransform& quarter = values[36];
    // The lean shifts x by 0.0013 for each unit of y away from 8, doubled by the scale. The point
    // (96, 208) lies 200 from that line and maps to (192.52, 416.24), while (0, 8) maps to (0, 16)
    // with no lean or stretch.
    const double c = 0.0013 * 2;
    for (const QPointF point : {QPointF(0, 8), QPointF(96, 208), QPointF(10, 0)}) {
        const QPointF mapped = quarter.map(point);
        EXPECT_NEAR(mapped.x(), 2 * point.x() + c * (point.y() - 8), 1e-9);
        EXPECT_NEAR(mapped.y(), 2 * (point.y() + 0.0006 * (point.y() - 8)), 1e-9);
    }
    // Copied out, because a later cue may replace the animation that the pointer refers to.
    const auto firstSway = sway->beginTime;

    // 2 s is less than the 2.4 s a sway lasts, so the first one is still attached and its start
    // time can be compared.
    elapse(2);
    publish(Kind::word("again"));
    ASSERT_NE(renderer.stage()->animation(NYLASpeakingRenderer::swayKey), nullptr);
    EXPECT_EQ(renderer.stage()->animation(NYLASpeakingRenderer::swayKey)->beginTime, firstSway) << "no new sway after 2 s";

    // Now 3.6 s after the first sway, just over the limit of 3.5 s. The first has run out, so the
    // animation found below has to be a new one.
    elapse(1.6);
    publish(Kind::word("again"));
    ASSERT_NE(renderer.stage()->animation(NYLASpeakingRenderer::swayKey), nullptr) << "3.6 s after the first";
    EXPECT_NE(renderer.stage()->animation(NYLASpeakingRenderer::swayKey)->beginTime, firstSway);

    renderer.layout(QRectF(0, 0, 192, 208));
    EXPECT_FALSE(renderer.stage()->hasAnimation(NYLASpeakingRenderer::swayKey)) << "a resize drops the sway at once";
    EXPECT_EQ(renderer.stage()->transform(), QTransform::fromScale(1, 1));
}

// Two cues that are not for the current utterance have opposite effects: a finish from the same
// source is ignored, while a word from a foreign source ends the presentation.
TEST_F(NYLASpeakingRendererTest, SettlesWhenTheReaderMovesOnButNotForOtherUtterancesOfItsSource) {
    speaking(Character::oska);
    publish(Kind::word("hello"));
    publish(Kind::finished(), 0.5f, "REPLY", UUID::random());
    EXPECT_TRUE(renderer.isPresenting()) << "another utterance of the owner ends";
    EXPECT_NE(mouth(), nullptr);

    publish(Kind::word("elsewhere"), 0.5f, "OTHER");
    EXPECT_FALSE(renderer.isPresenting()) << "a foreign source settles mid-utterance";
    EXPECT_FALSE(sprite->isHidden());
    EXPECT_TRUE(renderer.layer()->isHidden());
    EXPECT_EQ(mouth(), nullptr);
    EXPECT_EQ(renderer.head()->contents(), renderer.headFrames().front());
    EXPECT_FALSE(renderer.ownership().sourceID);
    // Settling clears the source but keeps the revision, which now matches the foreign cue that
    // caused it.
    EXPECT_EQ(renderer.ownership().revision, latestRevision());
}

// A word without letters gives the mouth nothing to say. It has to stop the running animation at
// once, as 0.1 s into "hello" the mouth would still be open, but the figure stays on show.
TEST_F(NYLASpeakingRendererTest, AnEmptyWordClosesTheMouth) {
    speaking(Character::oska);
    publish(Kind::word("hello"));
    elapse(0.1);
    publish(Kind::word("..."));
    EXPECT_EQ(mouth(), nullptr);
    EXPECT_EQ(shownMouth(), renderer.headFrames().front());
    EXPECT_TRUE(renderer.isPresenting());
}

// Turning speech off settles the figure and keeps later cues from showing it. Turning it on again
// takes over the state of the latest cue but waits for the next one before presenting.
TEST_F(NYLASpeakingRendererTest, WhileNotAllowedEveryCueSettlesAndAllowingAgainSeedsWithoutAnimating) {
    speaking(Character::oska);
    configure(Character::oska, false);
    EXPECT_FALSE(renderer.isPresenting());
    publish(Kind::started());
    publish(Kind::word("hello"));
    EXPECT_FALSE(renderer.isPresenting());
    EXPECT_EQ(mouth(), nullptr);

    configure(Character::oska, true);
    EXPECT_EQ(renderer.ownership().revision, latestRevision());
    EXPECT_EQ(renderer.ownership().utteranceID, utterance);
    EXPECT_TRUE(renderer.ownership().audible) << "seeded from the current word";
    EXPECT_FALSE(renderer.isPresenting());
    EXPECT_EQ(mouth(), nullptr) << "a seeded cue is not replayed";
    publish(Kind::word("again"));
    EXPECT_TRUE(renderer.isPresenting());
    EXPECT_NE(mouth(), nullptr);
}

// Switching characters in mid-word drops the source and the audible state but keeps the revision
// already reached.
TEST_F(NYLASpeakingRendererTest, SwitchingCharacterSettlesClearsTheOwnerAndInstallsTheOtherFigure) {
    speaking(Character::oska);
    publish(Kind::word("hello"));
    const std::uint64_t revision = renderer.ownership().revision;
    configure(Character::tarin);
    EXPECT_FALSE(renderer.isPresenting());
    EXPECT_EQ(mouth(), nullptr);
    EXPECT_FALSE(renderer.ownership().sourceID);
    EXPECT_FALSE(renderer.ownership().audible);
    EXPECT_EQ(renderer.ownership().revision, revision);
    EXPECT_EQ(renderer.figure()->superlayer(), renderer.stage().get());
    // The head's parent is the torso, so the second step up asks what the torso hangs from.
    EXPECT_EQ(renderer.head()->superlayer()->superlayer(), nullptr) << "the torso has left the stage";
    // Twice the 208 rows of a sprite cell: Tarin's figure is held at double size.
    EXPECT_EQ(renderer.figure()->contents()->height, 416);
}

// This character has no speaking figure. Cues leave the ownership at its default value, and no
// frames are built.
TEST_F(NYLASpeakingRendererTest, KorvelStaysDetachedAndHidden) {
    configure(Character::korvel);
    publish(Kind::started());
    publish(Kind::word("hello"));
    EXPECT_FALSE(renderer.isPresenting());
    EXPECT_TRUE(renderer.layer()->isHidden());
    EXPECT_EQ(renderer.ownership(), NYLASpeechOwnership{});
    EXPECT_EQ(rigRuns, 0);
}

// Publisher and renderer can each go first. The one that remains has to keep working with later
// cues.
TEST_F(NYLASpeakingRendererTest, DestroyingThePublisherOrTheRendererEndsDelivery) {
    auto own = std::make_unique<ReaderSpeechProgress>(main, [this] { return uptime; });
    onMain([&] { renderer.configure(own.get(), sources, true, atlasOf(Character::oska), CompanionDressColour::blue, Character::oska, CompanionTarinOutfit::black); });
    onMain([&] { own->publish("REPLY", utterance, Kind::started(), 0.5f); });
    EXPECT_TRUE(renderer.isPresenting());
    own.reset();
    // A publisher that went away is never the one held, whatever its address.
    configure(Character::oska);
    // The fixture's own publisher has not published anything yet, so taking it on has to end the
    // presentation that the destroyed one left behind.
    EXPECT_FALSE(renderer.isPresenting());
    publish(Kind::started());
    EXPECT_TRUE(renderer.isPresenting());

    auto other = std::make_unique<NYLASpeakingRenderer>(main, &frames);
    configure(*other, Character::oska);
    other.reset();
    publish(Kind::word("hello"));  // reaches only the renderer still alive
    EXPECT_NE(mouth(), nullptr);
}

TEST_F(NYLASpeakingRendererTest, FramesAreBuiltOncePerArtworkForAllRenderers) {
    NYLASpeakingRenderer second{main, &frames};
    // Both renderers configure within a single step, before the executor can run anything queued.
    // The second request therefore has to share the first one's build instead of starting its own.
    onMain([&] {
        renderer.configure(&progress, sources, true, atlasOf(Character::oska), CompanionDressColour::blue, Character::oska, CompanionTarinOutfit::black);
        second.configure(&progress, sources, true, atlasOf(Character::oska), CompanionDressColour::blue, Character::oska, CompanionTarinOutfit::black);
    });
    EXPECT_EQ(rigRuns, 1);
    EXPECT_EQ(renderer.headFrames().size(), 33u);
    EXPECT_EQ(second.headFrames(), renderer.headFrames());
    EXPECT_EQ(renderer.head()->contents(), renderer.headFrames().front()) << "the closed frame replaces the still head";
}

// A failed build leaves the character usable without movement, and the failure is cached like a
// success.
TEST_F(NYLASpeakingRendererTest, AFailedBuildShowsTheStillFigureWithoutMovingAndIsNotRetried) {
    rigFails = true;
    configure(Character::tarin);
    EXPECT_EQ(rigRuns, 1);
    EXPECT_TRUE(renderer.headFrames().empty());
    const CompanionLayerImage still = renderer.figure()->contents();
    ASSERT_NE(still, nullptr);
    publish(Kind::started());
    publish(Kind::word("hello"));
    EXPECT_TRUE(renderer.isPresenting()) << "the still figure shows";
    EXPECT_EQ(renderer.figure()->contents(), still);
    EXPECT_TRUE(renderer.figure()->animationKeys().empty());
    EXPECT_TRUE(renderer.stage()->animationKeys().empty()) << "no sway without a mouth";

    // Neither a new renderer nor a repeated configure for the same artwork may run the builder
    // again.
    NYLASpeakingRenderer second{main, &frames};
    configure(second, Character::tarin);
    configure(Character::tarin);
    EXPECT_EQ(rigRuns, 1);
}

// The artwork changes while its frames are still pending, so the result arrives for a character
// that is no longer installed.
TEST_F(NYLASpeakingRendererTest, FramesFinishedForAnArtworkNoLongerInstalledAreKeptButNotShown) {
    onMain([&] {
        // Both calls sit in one step so that the build for the first cannot finish in between. The
        // second disallows speech, and the count of one at the end shows that no build ran for
        // Tarin.
        renderer.configure(&progress, sources, true, atlasOf(Character::oska), CompanionDressColour::blue, Character::oska, CompanionTarinOutfit::black);
        renderer.configure(&progress, sources, false, atlasOf(Character::tarin), CompanionDressColour::blue, Character::tarin, CompanionTarinOutfit::black);
    });
    onMain([&] {
        const auto built = frames[NYLASpeechArtwork::nyla(CompanionDressColour::blue)];
        // Inside the lambda a failed ASSERT leaves only the lambda, and the test goes on after
        // onMain.
        ASSERT_TRUE(built && built->ok());
        EXPECT_EQ(built->value().size(), 33u);
    });
    EXPECT_TRUE(renderer.headFrames().empty());
    EXPECT_EQ(renderer.figure()->contents()->height, 416) << "the still figure";
    EXPECT_EQ(rigRuns, 1);

    // Back on the first artwork the cached frames are taken at once.
    configure(Character::oska, false);
    // Speech is still not allowed here, so cached frames are installed even then; only a new build
    // is held back.
    EXPECT_EQ(renderer.headFrames().size(), 33u);
    EXPECT_EQ(rigRuns, 1);
}

// The picture of `image` (rows from the top) as ARGB.
QImage pictureOf(const CompanionLayerImage& image) {
    // The painted stage uses this format too, so the channels of both pictures compare like for
    // like.
    return companionSpriteQImage(image).convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// The stage alone, painted as shown now into a 192 × 208 picture at device pixel ratio 1.
QImage paintedStage(const NYLASpeakingRenderer& renderer, Executor::TimePoint now) {
    QImage canvas(192, 208, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    CompanionLayerPainter layers;
    // Layers count y upwards and images count rows downwards, so the transform maps y to 208 - y.
    layers.paint(painter, *renderer.stage(), QTransform(1, 0, 0, -1, 0, 208), now);
    // Painting has to be finished before the image is returned.
    painter.end();
    return canvas;
}

int channelDistance(QRgb a, QRgb b) {
    // The largest difference in any single channel, alpha included. A limit of 2 therefore binds
    // each channel on its own and not their sum.
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
}

// Without any cue, the assembled layers have to look like the sprite cell they were cut from. Rows
// 0 to 47 are the head and are compared with a smoothed cell; the rows below are compared
// directly.
TEST_F(NYLASpeakingRendererTest, AtRestTheStagePaintsTheFirstIdleCell) {
    configure(Character::oska);
    renderer.layout(QRectF(0, 0, 192, 208));
    ASSERT_FALSE(renderer.headFrames().empty());
    const QImage painted = paintedStage(renderer, main.now());
    const QImage cell = pictureOf(companionSpriteCrop(*atlasOf(Character::oska)->image, 0, 0, 192, 208));

    int worstBody = 0;
    for (int y = 48; y < 208; ++y) {
        for (int x = 0; x < 192; ++x) worstBody = std::max(worstBody, channelDistance(painted.pixel(x, y), cell.pixel(x, y)));
    }
    EXPECT_LE(worstBody, 2);

    // The head comes back from its double-size frame: the cell's head under [1/8, 3/4, 1/8] both
    // ways, edges clamped.
    auto at = [&](int x, int y, int channel) {
        // Rows are clamped at 47, so the last head row is smoothed with itself and not with the
        // first body row.
        const QRgb p = cell.pixel(std::clamp(x, 0, 191), std::clamp(y, 0, 47));
        return channel == 0 ? qRed(p) : channel == 1 ? qGreen(p) : channel == 2 ? qBlue(p) : qAlpha(p);
    };
    // The weights add up to 1, so an even colour is left unchanged. In two dimensions the pixel
    // itself counts 0.5625, a direct neighbour 0.09375 and a diagonal one 0.015625.
    const double weights[3] = {0.125, 0.75, 0.125};
    int worstHead = 0;
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 192; ++x) {
            const QRgb shown = painted.pixel(x, y);
            const int got[4] = {qRed(shown), qGreen(shown), qBlue(shown), qAlpha(shown)};
            for (int channel = 0; channel < 4; ++channel) {
                double expected = 0;
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) expected += weights[dy + 1] * weights[dx + 1] * at(x + dx, y + dy, channel);
                }
                // Adding 0.5 before the cast rounds to the nearest whole number: a difference of
                // 2.4 counts as 2 and passes, while 2.5 counts as 3 and fails.
                worstHead = std::max(worstHead, static_cast<int>(std::abs(got[channel] - expected) + 0.5));
            }
        }
    }
    EXPECT_LE(worstHead, 2);
}

// Saves one picture of each character with the last of the 33 frames, set by hand so that no
// timing is involved.
TEST_F(NYLASpeakingRendererTest, PicturesOfBothCharactersSpeakingWithTheMouthWideOpen) {
    for (const Character character : {Character::oska, Character::tarin}) {
        CompanionLayerView view{main};
        view.resize(192, 208);
        configure(character);
        renderer.layout(QRectF(0, 0, 192, 208));
        publish(Kind::started());
        ASSERT_TRUE(renderer.isPresenting());
        ASSERT_EQ(renderer.headFrames().size(), 33u);
        CompanionLayer& mouthLayer = character == Character::tarin ? *renderer.figure() : *renderer.head();
        // Only a started cue was published, so no mouth animation covers the contents set here.
        // They go on the figure for Tarin and on the head otherwise, the layers that carry each
        // one's mouth.
        mouthLayer.setContents(renderer.headFrames()[32]);
        view.layer()->addSublayer(renderer.layer());
        test::saveGrab(view, character == Character::tarin ? "companion-speaking-tarin" : "companion-speaking-nyla");
        // The view ends with this pass of the loop while the renderer goes on to the next
        // character, so its layer is taken out of the view's tree first.
        renderer.layer()->removeFromSuperlayer();
        publish(Kind::finished());
    }
}

}  // namespace
}  // namespace korvel
