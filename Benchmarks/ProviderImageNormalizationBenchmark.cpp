// The re-encoding of a 6000 × 4000 photograph for a Client request (decode, scale to 4096 on the
// longer side, JPEG at quality 90), next to one full-size decode of the same file in the same
// run. Aim: normalising costs at most four decodes. Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "KORVELMediaDecoding/ImageDecoding.h"
#include "KORVELMediaDecoding/ImageEncoding.h"
#include "KORVELPlatform/SHA256.h"
#include "Providers/ProviderImagePayload.h"

namespace {

using Clock = std::chrono::steady_clock;

// A smooth photograph-like picture with hard edges, so the JPEG is neither trivial nor noise.
std::vector<std::uint8_t> photograph(int width, int height) {
    korvel::mx::Array pixels = korvel::mx::Array::empty({height, width, 3}, korvel::mx::uint8);
    auto* base = static_cast<std::uint8_t*>(pixels.mutable_data());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = base + (static_cast<std::size_t>(y) * width + x) * 3;
            p[0] = static_cast<std::uint8_t>(x * 255 / width);
            p[1] = static_cast<std::uint8_t>(y * 255 / height);
            p[2] = static_cast<std::uint8_t>(((x / 97 + y / 61) % 2) * 180 + (x ^ y) % 40);
        }
    }
    return korvel::media::encodeJPEG(pixels, 90);
}

double milliseconds(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

}  // namespace

int main() {
    const std::vector<std::uint8_t> jpeg = photograph(6000, 4000);
    korvel::RuntimeMediaReference reference;
    reference.attachmentID = korvel::UUID::random();
    reference.kind = korvel::KORVELMediaKind::image;
    reference.byteCount = jpeg.size();
    reference.sha256 = korvel::SHA256::hex(std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
    reference.metadata.pixelWidth = 6000;
    reference.metadata.pixelHeight = 4000;

    constexpr int rounds = 5;
    double decode = 1e300;
    double normalize = 1e300;
    // Interleaved, so both see the same machine load.
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        (void)korvel::media::decodeImage(jpeg).pixels();
        decode = std::min(decode, milliseconds(start));
        start = Clock::now();
        (void)korvel::ProviderImagePayload::normalized(jpeg, reference, "photo.jpg");
        normalize = std::min(normalize, milliseconds(start));
    }
    std::printf("6000x4000 JPEG (%zu bytes): decode %.1f ms, normalise %.1f ms, ratio %.2f (aim <= 4)\n", jpeg.size(), decode,
                normalize, normalize / decode);
    return 0;
}
