#pragma once

#include <filesystem>
#include <string>

class QWidget;
class QImage;

namespace korvel::test {

// <build>/test-artifacts, where view tests leave pictures for a person to look at.
std::filesystem::path artifactsFolder();

// Grabs `widget` (laid out at its size hint first when it has no size yet), saves it as
// <build>/test-artifacts/<name>.png and checks, as a test failure, that the picture has a size and
// is not one flat colour. Returns the picture.
QImage saveGrab(QWidget& widget, const std::string& name);

// Whether every pixel of `image` has the same colour.
bool isOneFlatColour(const QImage& image);

}  // namespace korvel::test
