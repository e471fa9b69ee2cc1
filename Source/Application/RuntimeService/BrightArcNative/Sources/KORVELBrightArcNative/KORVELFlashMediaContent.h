#pragma once

// What a request's attachments become: the content items of the user message, in order
// ({"type": "text", "text": …}, {"type": "image"}, {"type": "video"}), and the visual groups whose
// encoded pictures the image processor turns into vision inputs, one per image, PDF page or pair
// of video frames. Built by one `prepare` call.

#include <cstdint>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/JSONReader.h"

namespace korvel::brightarc {

// The encoded files of one picture (an image, a page, or up to two video frames) and the marker
// token that stands for it in the prompt.
struct KORVELFlashVisualGroup {
    static constexpr std::int64_t imageMarkerTokenID = 248056;
    static constexpr std::int64_t videoMarkerTokenID = 248057;

    std::vector<std::vector<std::uint8_t>> frames;
    std::int64_t markerTokenID = imageMarkerTokenID;
};

struct KORVELFlashMediaContent {
    std::vector<JSON> items;
    std::vector<KORVELFlashVisualGroup> visualGroups;

    void appendText(std::string text) { items.push_back(JSON{{"type", "text"}, {"text", std::move(text)}}); }
    void appendImageItem() { items.push_back(JSON{{"type", "image"}}); }
    void appendVideoItem() { items.push_back(JSON{{"type", "video"}}); }
};

}  // namespace korvel::brightarc
