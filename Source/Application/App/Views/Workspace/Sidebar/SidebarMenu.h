#pragma once

#include <functional>
#include <string>
#include <vector>

namespace korvel {

// One entry of a sidebar context menu as data: an action, a divider or a submenu. The view turns
// it into a menu; tests read and trigger it without one.
struct SidebarMenuEntry {
    enum class Kind { action, divider, submenu };

    Kind kind = Kind::action;
    std::string title;
    std::string symbol;  // empty for a text-only entry
    bool isDestructive = false;
    std::string identifier;  // accessibility identifier, empty for none
    std::vector<SidebarMenuEntry> entries;  // a submenu's entries
    std::function<void()> action;

    static SidebarMenuEntry divider() { return SidebarMenuEntry{Kind::divider, {}, {}, false, {}, {}, {}}; }
};

using SidebarMenu = std::vector<SidebarMenuEntry>;

}  // namespace korvel
