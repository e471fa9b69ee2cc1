#pragma once

// The curated model catalogue: the one list of Local models the programs may download, verify,
// install, admit to memory and run. It ships as an application resource and is read fail-closed:
// any decoding or validation failure means no catalogue at all, never part of one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/Catalogue/CuratedModelCatalogueError.h"
#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

struct CuratedModelCatalogue {
    static constexpr std::int64_t supportedSchemaVersion = 1;
    // The only record that may be installable for non-commercial use.
    static constexpr std::string_view nonCommercialModelID = "CM-Q25-3B-4B";

    std::int64_t schemaVersion = 0;
    std::string acknowledgementVersion;  // carried by every recorded acceptance of a model's terms
    std::vector<CuratedModel> models;

    // Throws CuratedModelCatalogueError at the first rule that fails: catalogue-wide rules first
    // (schema, a non-empty list, no blank id, unique ids), then each model in order. Reads only
    // `schemaVersion` and `models`.
    void validate() const;

    friend bool operator==(const CuratedModelCatalogue&, const CuratedModelCatalogue&) = default;
};

JSON toJSON(const CuratedModelCatalogue& catalogue);
void fromJSON(const JSON& json, CuratedModelCatalogue& out);

namespace CuratedModelCatalogueLoader {

// Decodes the resource's bytes and validates the result. Throws JSONReaderError for text that is
// not JSON (a repeated key included), DecodingError for a wrong shape or value, and
// CuratedModelCatalogueError from validation.
CuratedModelCatalogue decode(std::string_view bytes);

}  // namespace CuratedModelCatalogueLoader

}  // namespace korvel
