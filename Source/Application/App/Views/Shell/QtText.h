#pragma once

#include <QString>

#include <string_view>

namespace korvel {

// UTF-8 text of the model layer as Qt text.
inline QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace korvel
