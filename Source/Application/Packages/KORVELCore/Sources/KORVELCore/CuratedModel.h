#pragma once

#include <optional>
#include <string>

namespace korvel {

// One model of the curated catalogue: the fields persona texts and identity answers read.
struct CuratedModel {
    std::string id;                       // catalogue identifier, "CM-…"
    std::string repository;               // repository that holds the model files
    std::string displayName;              // the name shown to people
    std::optional<std::string> revision;  // the pinned revision; absent when none is pinned

    friend bool operator==(const CuratedModel&, const CuratedModel&) = default;
};

}  // namespace korvel
