/*
 * Turns an alert style into fixed text; a value outside the three enumerators gives "warning",
 * matching KORVELAlert's default style.
 */
#include "Application/KORVELAlert.h"

namespace korvel {

const char* alertStyleName(KORVELAlert::Style style) {
    switch (style) {
        case KORVELAlert::Style::informational: return "informational";
        case KORVELAlert::Style::warning: return "warning";
        case KORVELAlert::Style::critical: return "critical";
    }
    return "warning";
}

}  // namespace korvel
