#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace korvel::probe {

// The file's bytes as the application hands them over: a memory file on a descriptor, sealed
// against writing, shrinking and growing, so they stay the bytes the application holds. Mapped
// read-only for as long as this lives.
class ProbeInput final {
public:
    // Nothing when `descriptor` is not an open regular file with those seals, or cannot be mapped.
    static std::optional<ProbeInput> open(int descriptor);

    ~ProbeInput();
    ProbeInput(ProbeInput&& other) noexcept;
    ProbeInput& operator=(ProbeInput&&) = delete;

    int descriptor() const { return descriptor_; }
    std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(mapping_), size_}; }

private:
    ProbeInput(int descriptor, void* mapping, std::size_t size) : descriptor_(descriptor), mapping_(mapping), size_(size) {}

    int descriptor_;
    void* mapping_;
    std::size_t size_;
};

}  // namespace korvel::probe
