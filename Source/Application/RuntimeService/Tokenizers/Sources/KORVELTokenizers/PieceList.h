#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The words of one text segment between pre-tokenizer steps, kept in one buffer so that
// splitting a segment into thousands of words does not allocate per word.
namespace korvel::tokenizers {

struct PieceList {
    std::string storage;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;  // offset and length in storage

    void clear() {
        storage.clear();
        ranges.clear();
    }
    void add(std::string_view piece) {
        if (piece.empty()) return;
        ranges.emplace_back(storage.size(), piece.size());
        storage.append(piece);
    }
    // Adds the bytes appended to `storage` since `start` as one piece.
    void closePiece(std::size_t start) {
        if (storage.size() > start) ranges.emplace_back(start, storage.size() - start);
    }
    std::size_t size() const { return ranges.size(); }
    std::string_view operator[](std::size_t index) const {
        return std::string_view(storage).substr(ranges[index].first, ranges[index].second);
    }
};

}  // namespace korvel::tokenizers
