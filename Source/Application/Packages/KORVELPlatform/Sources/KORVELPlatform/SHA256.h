#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace korvel {

// Incremental SHA-256. Digests are written as 64 lower-case hexadecimal characters and compared as
// exact text, so an upper-case digest never matches. Not thread-safe; one owner at a time.
class SHA256 final {
public:
    using Digest = std::array<std::uint8_t, 32>;

    SHA256();
    ~SHA256();
    SHA256(SHA256&&) noexcept;
    SHA256& operator=(SHA256&&) noexcept;

    void update(const void* bytes, std::size_t count);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

    // Ends the hash; the object must not be updated afterwards.
    Digest finalize();
    std::string finalizeHex();

    static Digest digest(std::string_view bytes);
    static std::string hex(std::string_view bytes);
    static std::string hexText(const Digest& digest);
    // True for exactly 64 characters 0-9 / a-f.
    static bool isValidHex(std::string_view text);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace korvel
