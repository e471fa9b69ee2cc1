#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

namespace korvel::brightarc {

// The set of token ids a constrained decoding step allows, as one bit per id of the vocabulary.
// Immutable once made and shared by pointer between the decoder's cache and the sampler, so
// handing it out costs nothing; any thread may read it.
class KORVELFlashTokenMask final {
public:
    // `words` holds ⌈size / 64⌉ words; bits at or beyond `size` must be clear.
    KORVELFlashTokenMask(std::size_t size, std::vector<std::uint64_t> words);

    std::size_t size() const { return size_; }
    std::size_t count() const { return count_; }
    bool empty() const { return count_ == 0; }
    bool contains(std::int64_t id) const {
        return id >= 0 && static_cast<std::uint64_t>(id) < size_ &&
               ((words_[static_cast<std::size_t>(id) >> 6] >> (id & 63)) & 1) != 0;
    }
    std::span<const std::uint64_t> words() const { return words_; }
    // The ids in increasing order.
    std::vector<std::int32_t> ids() const;

    static std::size_t wordCount(std::size_t size) { return (size + 63) / 64; }
    // The bytes one mask of `size` ids holds.
    static std::uint64_t storageBytes(std::size_t size) { return 64 + 8 * static_cast<std::uint64_t>(wordCount(size)); }

private:
    std::size_t size_;
    std::vector<std::uint64_t> words_;
    std::size_t count_ = 0;
};

}  // namespace korvel::brightarc
