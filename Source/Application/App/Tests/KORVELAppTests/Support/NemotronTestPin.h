#pragma once

// A pinned Nemotron identity for tests (production has no revision yet, so nothing passes it)
// and the catalogue model that matches it exactly: its id, repository and revision, and a valid
// structured-channels contract with the Nemotron thinking adapter.

#include <string>

#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Catalogue/NemotronPinnedModel.h"
#include "Support/CatalogueModelFixture.h"

namespace korvel::test {

inline NemotronPinnedModel nemotronTestPin() {
    NemotronPinnedModel pin = NemotronPinnedModel::production();
    pin.revision = "0123456789abcdef0123456789abcdef01234567";
    return pin;
}

inline CuratedModel pinnedNemotronModel(const NemotronPinnedModel& pin = nemotronTestPin()) {
    CuratedModel model = catalogueTestModel(pin.modelID, "Nemotron 3.5 Lightning");
    model.repository = pin.repository;
    model.revision = pin.revision;
    KORVELReasoningOutputContract contract;
    contract.version = 1;
    contract.format = KORVELReasoningOutputFormat::structuredChannels;
    contract.runtimeAdapter = KORVELReasoningRuntimeAdapter::nemotronThinking;
    model.reasoningOutputContract = contract;
    return model;
}

}  // namespace korvel::test
