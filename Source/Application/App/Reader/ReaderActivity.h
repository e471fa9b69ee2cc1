#pragma once

#include <string>
#include <utility>

namespace korvel {

// What the Reader is doing: speaking a source (chunk `currentChunk` of `totalChunks` of the
// current batch, counted from 1; previews publish no cues), waiting for more text of a streaming
// reply of a source, or nothing. Equal when the case and every field are.
struct ReaderActivity {
    enum class Kind { idle, speaking, waitingForMoreText };

    Kind kind = Kind::idle;
    // Empty while idle.
    std::string sourceID;
    int currentChunk = 0;
    int totalChunks = 0;
    bool isPreview = false;

    static ReaderActivity idle() { return {}; }
    static ReaderActivity speaking(std::string sourceID, int currentChunk, int totalChunks, bool isPreview) {
        return {Kind::speaking, std::move(sourceID), currentChunk, totalChunks, isPreview};
    }
    static ReaderActivity waitingForMoreText(std::string sourceID) { return {Kind::waitingForMoreText, std::move(sourceID), 0, 0, false}; }

    bool isIdle() const { return kind == Kind::idle; }
    // Speaking or waiting for this source.
    bool isActive(const std::string& source) const { return kind != Kind::idle && sourceID == source; }

    friend bool operator==(const ReaderActivity&, const ReaderActivity&) = default;
};

}  // namespace korvel
