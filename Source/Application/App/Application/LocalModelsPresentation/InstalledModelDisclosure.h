#pragma once

// One installed curated model as the About Installed Models window discloses it, and the list of
// them. Plain value; `records` runs on the main thread (it reads the library).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Catalogue/CuratedModelParts.h"
#include "LocalModels/LocalModelLibrary.h"

namespace korvel {

struct InstalledModelDisclosure {
    std::string id;
    std::string displayName;
    std::string publisher;
    std::string repository;
    std::string revision;
    std::string licence;
    std::string commercialUse;
    std::vector<CuratedModelTermsLink> termsLinks;  // empty when the model has none
    std::string modelPage;                          // "https://huggingface.co/" + repository
    std::int64_t declaredInstalledBytes = 0;        // held at the largest value instead of overflowing
    std::optional<std::uint64_t> validatedEnvelopeBytes;  // the runtime profile's required bytes
    bool isDefault = false;
    bool isProtectedFallback = false;

    // In catalogue order, the models whose state is installed, that have a pinned revision and
    // whose model page is an https address with a host; empty without a catalogue. Reads the
    // library's catalogue, states and both role identifiers.
    static std::vector<InstalledModelDisclosure> records(const LocalModelLibrary& library);

    friend bool operator==(const InstalledModelDisclosure&, const InstalledModelDisclosure&) = default;
};

}  // namespace korvel
