#pragma once

#include <string>

namespace korvel {

// The application's clipboard for plain text. Main thread only; needs a QGuiApplication.
namespace PlainTextPasteboard {

// Replaces the clipboard's content with `text` and reads it back: false when the clipboard does
// not hold exactly that text afterwards (no clipboard, or another program took it at once).
bool write(const std::string& text);

}  // namespace PlainTextPasteboard

}  // namespace korvel
