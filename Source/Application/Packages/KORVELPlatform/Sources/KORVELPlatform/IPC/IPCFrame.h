#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::ipc {

// Every frame on the socket: [u32 length][u8 kind][u64 call id][payload], integers little-endian,
// `length` counting the bytes after itself. A call's payload is
// [u64 target object][u64 passed object][u8 method length][method][arguments]; object 0 is the
// peer's exported root, and a passed object of 0 means none. A reply's payload is the answer's
// bytes, an error reply's the error's description. Call ids are chosen by the caller and only
// ever name the caller's own outstanding calls, so both sides number independently.
enum class FrameKind : std::uint8_t { call = 1, reply = 2, errorReply = 3 };

inline constexpr std::size_t lengthFieldBytes = 4;
inline constexpr std::size_t frameHeaderBytes = lengthFieldBytes + 1 + 8;
inline constexpr std::size_t callPrefixBytes = 8 + 8 + 1;
inline constexpr std::size_t maximumMethodBytes = 255;

inline void storeU32(unsigned char* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}
inline void storeU64(unsigned char* out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}
inline std::uint32_t loadU32(const unsigned char* in) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
    return value;
}
inline std::uint64_t loadU64(const unsigned char* in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return value;
}

// Writes the frame header for a frame whose kind, call id and payload follow; `bodyBytes` is
// 1 + 8 + payload size.
inline void storeHeader(unsigned char* out, std::uint32_t bodyBytes, FrameKind kind, std::uint64_t callID) {
    storeU32(out, bodyBytes);
    out[4] = static_cast<unsigned char>(kind);
    storeU64(out + 5, callID);
}

struct CallPayload {
    std::uint64_t target;
    std::uint64_t passedObject;
    std::string_view method;
    std::string_view arguments;
};

// Nothing when the payload is too short for its own method length.
inline std::optional<CallPayload> parseCallPayload(std::string_view payload) {
    if (payload.size() < callPrefixBytes) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(payload.data());
    const std::size_t methodBytes = bytes[16];
    if (payload.size() < callPrefixBytes + methodBytes) return std::nullopt;
    return CallPayload{loadU64(bytes), loadU64(bytes + 8), payload.substr(callPrefixBytes, methodBytes),
                       payload.substr(callPrefixBytes + methodBytes)};
}

}  // namespace korvel::ipc
