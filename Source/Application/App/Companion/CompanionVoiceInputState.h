#pragma once

namespace korvel {

// Where the companion's voice input is: from preparing the microphone to the final transcript.
enum class CompanionVoiceInputState { idle, preparing, listening, finalizing, ready, failed };

}  // namespace korvel
