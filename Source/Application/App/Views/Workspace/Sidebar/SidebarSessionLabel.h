#pragma once

#include <optional>
#include <string>

namespace korvel {

// What a Session line shows: its symbol, title and Notebook name, and whether it is drawn as the
// selection of the focused list in the active window.
struct SidebarSessionLabel {
    std::string title;
    std::string symbol;
    std::optional<std::string> projectName;
    bool hasEmphasizedSelection = false;

    // "Notebook " and the name, or empty without one.
    std::string accessibilityValue() const { return projectName ? "Notebook " + *projectName : std::string(); }

    friend bool operator==(const SidebarSessionLabel&, const SidebarSessionLabel&) = default;
};

}  // namespace korvel
