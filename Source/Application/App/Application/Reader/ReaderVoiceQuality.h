#pragma once

namespace korvel {

// How good a synthesiser voice sounds. The declaration order is the ranking: `premium` first.
enum class ReaderVoiceQuality { premium, enhanced, standard };

}  // namespace korvel
