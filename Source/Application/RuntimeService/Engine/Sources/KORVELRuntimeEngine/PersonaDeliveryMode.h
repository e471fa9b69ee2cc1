#pragma once

namespace korvel::runtime {

// How companion instructions reach a model: as the system message when its chat template keeps
// a system role, framed into the user prompt when the template drops it.
enum class PersonaDeliveryMode { system, framedUser };

}  // namespace korvel::runtime
