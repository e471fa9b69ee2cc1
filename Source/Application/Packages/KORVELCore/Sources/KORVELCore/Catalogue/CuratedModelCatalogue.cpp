/*
 * Reads and writes the whole catalogue as JSON. Loading decodes first and validates second, and a
 * catalogue is returned once both have passed.
 */
#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"

namespace korvel {

JSON toJSON(const CuratedModelCatalogue& catalogue) {
    return JSONObjectWriter()
        .field("schemaVersion", catalogue.schemaVersion)
        .field("acknowledgementVersion", catalogue.acknowledgementVersion)
        .field("models", catalogue.models)
        .take();
}

void fromJSON(const JSON& json, CuratedModelCatalogue& out) {
    const JSONObjectReader reader(json);
    CuratedModelCatalogue catalogue;
    reader.required("schemaVersion", catalogue.schemaVersion);
    reader.required("acknowledgementVersion", catalogue.acknowledgementVersion);
    reader.required("models", catalogue.models);
    // Assigned last, so a failed read leaves `out` unchanged.
    out = std::move(catalogue);
}

CuratedModelCatalogue CuratedModelCatalogueLoader::decode(std::string_view bytes) {
    auto catalogue = decodeJSONText<CuratedModelCatalogue>(bytes, {.requireContainerAtTop = true});
    // Decoding settles shapes and value types; this call applies the catalogue's own rules, and
    // its exception leaves the caller without a catalogue.
    catalogue.validate();
    return catalogue;
}

}  // namespace korvel
