#pragma once

#include <string>

namespace korvel {

// What a recognition driver reports during a run, on the main thread.
struct CompanionVoiceInputEvent {
    enum class Kind {
        preparing,      // progress text while recognition is prepared
        transcript,     // the whole text recognised in this run so far, never a delta
        audioActivity,  // the level of one block of microphone audio
        failed,         // the run cannot continue; `text` is shown as it is
    };
    Kind kind = Kind::preparing;
    std::string text;
    float rms = 0;        // root mean square of the block's samples, full scale 1.0
    double duration = 0;  // the block's length in seconds

    static CompanionVoiceInputEvent preparing(std::string text) { return {Kind::preparing, std::move(text)}; }
    static CompanionVoiceInputEvent transcript(std::string text) { return {Kind::transcript, std::move(text)}; }
    static CompanionVoiceInputEvent audioActivity(float rms, double duration) { return {Kind::audioActivity, {}, rms, duration}; }
    static CompanionVoiceInputEvent failed(std::string text) { return {Kind::failed, std::move(text)}; }
};

}  // namespace korvel
