#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "Companion/CompanionModelChoice.h"
#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// One model a companion character can be given, as the companion pickers list it: the choice,
// its title ("Local · <name>" or "<connection> · <model>") and whether it is Local or Client.
// Equal when all three fields are; its identity is the choice alone, so two entries with one
// choice are the same entry under different titles.
struct CompanionModelOption {
    // Raw values "Local" and "Client".
    enum class Kind { local, client };

    CompanionModelChoice choice;
    std::string title;
    Kind kind = Kind::local;

    const CompanionModelChoice& id() const { return choice; }

    friend bool operator==(const CompanionModelOption&, const CompanionModelOption&) = default;
};

template <>
struct EnumCoding<CompanionModelOption::Kind> {
    using K = CompanionModelOption::Kind;
    static constexpr std::array<std::pair<K, std::string_view>, 2> cases{{{K::local, "Local"}, {K::client, "Client"}}};
};

}  // namespace korvel

// By the raw value.
template <>
struct std::hash<korvel::CompanionModelOption::Kind> {
    std::size_t operator()(korvel::CompanionModelOption::Kind kind) const noexcept {
        return std::hash<std::string_view>()(korvel::rawValue(kind));
    }
};
