#pragma once

#include <QColor>
#include <QImage>

#include <string>
#include <vector>

// The companion's sprite sheets, drawn in flat colours without anti-aliasing, text or randomness,
// so the same program always draws the same pixels. Layout of every sheet (cells of 192 × 208,
// 384 × 416 for TARIN):
// - main sheets: rows 0–8 the nine animations in manifest order, frames in columns 0…n−1 and the
//   rest transparent; rows 9–10 the look directions 0–15, pupils displaced towards 22.5° × d
//   clockwise from up. Cell (0, 0) is the still face the mouth is animated on.
// - wave sheets (3 rows, 24 frames): a wave that ends on the idle pose.
// - gaze sheets (8 rows, 64 frames): frame i looks towards 5.625° × i.
namespace korvel::CompanionArtwork {

struct Sheet {
    std::string name;  // the resource name, without ".png"
    int width = 0;
    int height = 0;
};

// The 21 sheets: seven main sheets, then the fourteen motion sheets.
std::vector<Sheet> sheets();

// The sheet of that name as ARGB32 (every pixel fully opaque or fully transparent); a null image
// for an unknown name.
QImage draw(const std::string& name);

// The one colour pupils are drawn in; nothing else uses it.
inline constexpr QRgb pupilColour = 0xFF182058;

}  // namespace korvel::CompanionArtwork
