#pragma once

#include <optional>
#include <string_view>

namespace korvel {

// The method names that the runtime protocols use on the IPC transport, and the spelling of the
// small payloads that are not JSON records: a boolean reply is the text "true" or "false", a
// request identifier its canonical upper-case UUID text, and an empty reply "no data".
namespace KORVELRuntimeXPCMethod {
inline constexpr std::string_view send = "sendWithCommandData:withReply:";
inline constexpr std::string_view stream = "streamWithCommandData:eventSink:withReply:";
inline constexpr std::string_view cancel = "cancelWithRequestID:withReply:";
inline constexpr std::string_view injectMemoryPressure = "injectMemoryPressureForTesting:withReply:";
}  // namespace KORVELRuntimeXPCMethod

namespace KORVELRuntimeEventSinkMethod {
inline constexpr std::string_view receive = "receiveWithEventData:withReply:";
inline constexpr std::string_view reserveMemory = "reserveMemoryWithRequestData:withReply:";
}  // namespace KORVELRuntimeEventSinkMethod

inline std::string_view encodeRuntimeBoolean(bool value) { return value ? "true" : "false"; }

// Anything but the two exact texts is no answer at all.
inline std::optional<bool> decodeRuntimeBoolean(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

}  // namespace korvel
