#include "KORVELBrightArcNative/KORVELFlashTokenMask.h"

namespace korvel::brightarc {

namespace {

// Counting the bits of a vocabulary-sized mask runs once per computed mask: with the CPU's own
// instruction where it has one rather than the portable bit-twiddling of the baseline build.
__attribute__((target("popcnt"))) std::size_t countWithInstruction(const std::vector<std::uint64_t>& words) {
    std::size_t count = 0;
    for (const std::uint64_t word : words) count += static_cast<std::size_t>(__builtin_popcountll(word));
    return count;
}

std::size_t countBits(const std::vector<std::uint64_t>& words) {
    static const bool instruction = __builtin_cpu_supports("popcnt");
    if (instruction) return countWithInstruction(words);
    std::size_t count = 0;
    for (const std::uint64_t word : words) count += static_cast<std::size_t>(std::popcount(word));
    return count;
}

}  // namespace

KORVELFlashTokenMask::KORVELFlashTokenMask(std::size_t size, std::vector<std::uint64_t> words)
    : size_(size), words_(std::move(words)) {
    words_.resize(wordCount(size_));
    count_ = countBits(words_);
}

std::vector<std::int32_t> KORVELFlashTokenMask::ids() const {
    std::vector<std::int32_t> ids;
    ids.reserve(count_);
    for (std::size_t w = 0; w < words_.size(); ++w) {
        for (std::uint64_t word = words_[w]; word != 0; word &= word - 1) {
            ids.push_back(static_cast<std::int32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word))));
        }
    }
    return ids;
}

}  // namespace korvel::brightarc
