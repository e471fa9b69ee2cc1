#pragma once

#include <optional>

#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Catalogue/NemotronPinnedModel.h"

namespace korvel {

class LocalModelLibrary;

// Whether a model qualifies for the pinned Nemotron model's own options. The switches themselves
// are the Boolean user defaults of `KORVELReasoningPreferenceKeys`.
namespace NemotronModelOptions {

// True only for the pin's exact model: the given model has the pin's id, repository and revision
// and a valid Nemotron thinking contract that separates reasoning; the library's catalogue holds
// an entry of the same id and repository with that revision; the library records the model as
// installed; and no library operation runs on it. False for no model, and while the pin has no
// revision (production until the checkpoint is pinned). Other fields of the given model (its
// display name, say) may differ from the catalogue's. Every comparison is plain string equality.
//
// Main thread only, like the library; no side effects. It reads the library's catalogue, states
// and operation model, so a tracking view hears changes of those.
bool isAvailable(const std::optional<CuratedModel>& model, const LocalModelLibrary& library,
                 const NemotronPinnedModel& pin = NemotronPinnedModel::production());

}  // namespace NemotronModelOptions

}  // namespace korvel
