#pragma once

#include <string_view>

#include "KORVELCore/Catalogue/FeatureCatalogue.h"

namespace korvel {

// The loader's own refusal: the document does not have exactly the catalogue's shape.
class FeatureCatalogueLoadError final : public Error {
public:
    enum class Case { invalidShape };
    Case kind() const { return Case::invalidShape; }
    std::string description() const override;
};

// Reads the packaged feature catalogue strictly: exactly the expected keys and JSON types at every
// level before any typed decoding, then `validate`. Stateless; callable from any thread.
struct FeatureCatalogueLoader {
    // Throws JSONReaderError, FeatureCatalogueLoadError, DecodingError or FeaturePolicyError.
    static FeatureCatalogue decodeStrictly(std::string_view bytes);
};

}  // namespace korvel
