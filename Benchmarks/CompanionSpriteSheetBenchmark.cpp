// The checked load of the largest companion sprite sheet ("TARIN", 3072 × 4576) next to the bare
// decode and premultiplication of the same bytes from memory, in the same run: the file checks,
// the read and the digest should cost little beside the decode (goal: ratio ≤ 1.15). Prints
// figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "Companion/CompanionSpritePNG.h"
#include "Companion/OskaSpriteAtlas.h"
#include "KORVELBuildPaths.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/SHA256.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class Work>
double milliseconds(Work&& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
    const std::filesystem::path path =
        std::filesystem::path(KORVEL_SOURCE_DIR) / "Source/Application/App/Resources/Companion/TARIN.png";
    const std::string bytes = korvel::readWholeFile(path);
    const std::string digest = korvel::SHA256::hex(bytes);
    // The two alternate, so a busy moment of the machine falls on both alike; the best of each counts.
    constexpr int repetitions = 9;
    double loaded = 1e300;
    double decoded = 1e300;
    for (int i = 0; i < repetitions; ++i) {
        loaded = std::min(loaded, milliseconds([&] { (void)korvel::OskaSpriteAtlas::loadImage(path, digest, 3072, 4576); }));
        decoded = std::min(decoded, milliseconds([&] { (void)korvel::decodeCompanionSpritePNG(bytes, 3072, 4576); }));
    }
    const double ratio = loaded / decoded;
    std::printf("TARIN sheet (%zu bytes): loadImage %.2f ms, decode from memory %.2f ms, ratio %.3f (goal <= 1.15: %s)\n",
                bytes.size(), loaded, decoded, ratio, ratio <= 1.15 ? "met" : "missed");
    return 0;
}
