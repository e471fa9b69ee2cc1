// Single frames of the companion sprite as the layer painter composes them into a picture at
// device pixel ratio 2, each beside one QPainter::drawImage of that character's pre-cut cell into
// the same target with the same hints, in the same run:
//   (a) a TARIN cell at 258.462 points (goal: ratio ≤ 1.5),
//   (b) halfway through the fade from a main-sheet cell to a gaze cell, NYLA at 240 (≤ 3),
//   (c) NYLA's speaking stage of three pieces at 240 (≤ 2.5),
//   (d) the TARIN figure while it sways, at 258.462 (≤ 2).
// The composed and the plain frame alternate, so a busy moment of the machine falls on both
// alike; the best run of each counts. Prints figures; asserts nothing.
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Companion/CompanionMotionSheet.h"
#include "Companion/CompanionSpriteDigests.h"
#include "Companion/NYLAMouthFrameCache.h"
#include "Companion/OskaSpriteAtlasStore.h"
#include "KORVELBuildPaths.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELCore/Foundation/UUID.h"
#include "MachineLoad.h"
#include "OffscreenViewBenchmark.h"
#include "Reader/ReaderSpeechProgress.h"
#include "Views/Companion/CompanionLayer.h"
#include "Views/Companion/CompanionLayerPainter.h"
#include "Views/Companion/CompanionSpriteQImage.h"
#include "Views/Companion/NYLASpeakingRenderer.h"
#include "Views/Companion/OskaNativeSpriteView.h"

namespace {

using namespace korvel;
using korvel::benchmarks::Clock;

constexpr double nylaWidth = 240;
constexpr double tarinWidth = 280.0 * 192 / 208;  // 258.462
constexpr double ratio = 2;
constexpr int framesPerRun = 120;
constexpr int runs = 9;

std::optional<std::filesystem::path> shippedResource(std::string_view name) {
    return std::filesystem::path(KORVEL_SOURCE_DIR) / "Source/Application/App/Resources/Companion" / (std::string(name) + ".png");
}

std::chrono::nanoseconds seconds(double value) { return std::chrono::nanoseconds(std::llround(value * 1e9)); }

// The picture a frame is composed in: width × 208 / 192 points at the ratio, cleared per frame.
QImage target(double width) {
    QImage image(static_cast<int>(std::ceil(width * ratio)), static_cast<int>(std::ceil(width * 208 / 192 * ratio)),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    return image;
}

// The cell `rect` of `image` cut out once into a picture of its own.
QImage cutCell(const CompanionLayerImage& image, const CompanionUnitRect& rect) {
    const QImage sheet = companionSpriteQImage(image);
    const int left = static_cast<int>(std::lround(rect.x * sheet.width()));
    const int top = static_cast<int>(std::lround((1 - rect.y - rect.height) * sheet.height()));
    const int width = static_cast<int>(std::lround(rect.width * sheet.width()));
    const int height = static_cast<int>(std::lround(rect.height * sheet.height()));
    return sheet.copy(left, top, width, height);
}

double bestMicroseconds(const std::function<void()>& frame, double& best) {
    const auto start = Clock::now();
    for (int i = 0; i < framesPerRun; ++i) frame();
    const double each = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / framesPerRun;
    best = std::min(best, each);
    return each;
}

// Times the painter's frame of `layer` at `t` against one drawImage of `cell`, and prints both.
void compare(const char* name, double width, const CompanionLayer& layer, Executor::TimePoint t, const QImage& cell, double goal) {
    QImage picture = target(width);
    const QRectF bounds(0, 0, width, width * 208 / 192);
    CompanionLayerPainter layers;
    const auto composed = [&] {
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        layers.paint(painter, layer, QTransform(1, 0, 0, -1, 0, bounds.height()), t);
    };
    const auto plain = [&] {
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(bounds, cell);
    };
    composed();
    plain();
    double composedBest = 1e300;
    double plainBest = 1e300;
    for (int run = 0; run < runs; ++run) {
        bestMicroseconds(composed, composedBest);
        bestMicroseconds(plain, plainBest);
    }
    const double measured = composedBest / plainBest;
    std::printf("%-44s composed %8.1f us, one drawImage %8.1f us, ratio %.2f (goal <= %.1f: %s)\n", name, composedBest, plainBest,
                measured, goal, measured <= goal ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
    korvel::benchmarks::OffscreenApplication app(argc, argv);
    TestExecutor clock;
    OskaSpriteAtlasStore atlases(shippedResource, builtInCompanionSpriteDigests());
    NYLAMouthFrameCache mouths({}, &clock);
    double uptime = 1000;
    // One Reader each: a cue of another source ends a figure's speech.
    ReaderSpeechProgress nylaProgress{clock, [&] { return uptime; }};
    ReaderSpeechProgress tarinProgress{clock, [&] { return uptime; }};
    const UUID utterance = UUID::random();

    std::shared_ptr<const OskaSpriteAtlas> nyla;
    std::shared_ptr<const OskaSpriteAtlas> tarin;
    std::unique_ptr<NYLASpeakingRenderer> nylaSpeaking;
    std::unique_ptr<NYLASpeakingRenderer> tarinSpeaking;
    const auto onClock = [&](const std::function<void()>& step) {
        clock.post(step);
        clock.runUntilIdle();
    };

    onClock([&] {
        nyla = atlases.atlas(CompanionCharacter::oska, CompanionDressColour::blue, CompanionTarinOutfit::black).value();
        tarin = atlases.atlas(CompanionCharacter::tarin, CompanionDressColour::blue, CompanionTarinOutfit::black).value();
        // The speaking figures build their mouth frames once, outside the timing.
        nylaSpeaking = std::make_unique<NYLASpeakingRenderer>(clock, &mouths);
        nylaSpeaking->layout(QRectF(0, 0, nylaWidth, nylaWidth * 208 / 192));
        nylaSpeaking->configure(&nylaProgress, {"NYLA"}, true, nyla, CompanionDressColour::blue, CompanionCharacter::oska,
                                CompanionTarinOutfit::black);
        tarinSpeaking = std::make_unique<NYLASpeakingRenderer>(clock, &mouths);
        tarinSpeaking->layout(QRectF(0, 0, tarinWidth, tarinWidth * 208 / 192));
        tarinSpeaking->configure(&tarinProgress, {"TARIN"}, true, tarin, CompanionDressColour::blue, CompanionCharacter::tarin,
                                 CompanionTarinOutfit::black);
    });

    onClock([&] {
        const CompanionUnitRect nylaIdle = nyla->manifest.frames(CompanionAnimation::idle).front();
        const CompanionUnitRect tarinIdle = tarin->manifest.frames(CompanionAnimation::idle).front();
        const QImage nylaCell = cutCell(nyla->image, nylaIdle);
        const QImage tarinCell = cutCell(tarin->image, tarinIdle);
        std::printf("Companion sprite frames at device pixel ratio %.0f, %d frames a run, best of %d runs; load average %s\n", ratio,
                    framesPerRun, runs, korvel::benchmarks::loadAverage().c_str());

        // (a) One cell of the main sheet.
        const auto cell = CompanionLayer::make(clock, "sprite");
        cell->setContents(tarin->image);
        cell->setContentsRect(tarinIdle);
        cell->setFrame(QRectF(0, 0, tarinWidth, tarinWidth * 208 / 192));
        compare("(a) TARIN cell at 258.462", tarinWidth, *cell, clock.now(), tarinCell, 1.5);

        // (b) From the look cell of the main sheet to a gaze cell, halfway.
        const CompanionMotionSheet gaze{CompanionCharacter::oska, CompanionDressColour::blue, CompanionTarinOutfit::black,
                                        CompanionMotionSheet::Kind::gaze};
        const auto fading = CompanionLayer::make(clock, "sprite");
        fading->setContents(nyla->image);
        fading->setContentsRect(nyla->manifest.lookFrame(0).value_or(nylaIdle));
        fading->setFrame(QRectF(0, 0, nylaWidth, nylaWidth * 208 / 192));
        fading->addAnimation(OskaNativeSpriteView::poseHandoffKey, CompanionFadeTransition{OskaNativeSpriteView::poseHandoffDuration});
        fading->setContents(gaze.load(shippedResource, builtInCompanionSpriteDigests()));
        fading->setContentsRect(gaze.frame(63));
        compare("(b) NYLA gaze fade halfway at 240", nylaWidth, *fading,
                clock.now() + seconds(OskaNativeSpriteView::poseHandoffDuration / 2), nylaCell, 3);

        // (c) and (d): the speaking figures while they speak, TARIN a quarter into its sway, where
        // it leans most.
        nylaProgress.publish("NYLA", utterance, ReaderSpeechCue::Kind::started(), 0.5f);
        tarinProgress.publish("TARIN", utterance, ReaderSpeechCue::Kind::started(), 0.5f);
        tarinProgress.publish("TARIN", utterance, ReaderSpeechCue::Kind::word("hello"), 0.5f);
        if (!nylaSpeaking->isPresenting() || !tarinSpeaking->isPresenting()) {
            std::printf("the speaking figures did not present\n");
            return;
        }
        compare("(c) NYLA speaking stage at 240", nylaWidth, *nylaSpeaking->layer(), clock.now(), nylaCell, 2.5);
        compare("(d) TARIN swaying at 258.462", tarinWidth, *tarinSpeaking->layer(), clock.now() + seconds(0.6), tarinCell, 2);
    });
    onClock([&] {
        nylaSpeaking.reset();
        tarinSpeaking.reset();
    });
    return 0;
}
