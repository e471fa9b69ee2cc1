/*
 * Checks a descriptor, maps its file and unmaps it again on destruction; the descriptor is
 * remembered but not closed here.
 */
#include "ProbeInput.h"

#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace korvel::probe {

namespace {

constexpr int requiredSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW;

}  // namespace

std::optional<ProbeInput> ProbeInput::open(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) return std::nullopt;
    const int seals = ::fcntl(descriptor, F_GET_SEALS);
    // Asking for seals fails on a file that does not support them, such as one on disk.
    if (seals < 0 || (seals & requiredSeals) != requiredSeals) return std::nullopt;
    const auto size = static_cast<std::size_t>(status.st_size);
    // `mmap` refuses a length of zero, so an empty file gets no mapping.
    if (size == 0) return ProbeInput(descriptor, nullptr, 0);
    void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (mapping == MAP_FAILED) return std::nullopt;
    return ProbeInput(descriptor, mapping, size);
}

// Emptying the source keeps two destructors from unmapping one range.
ProbeInput::ProbeInput(ProbeInput&& other) noexcept
    : descriptor_(other.descriptor_), mapping_(std::exchange(other.mapping_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ProbeInput::~ProbeInput() {
    if (mapping_ != nullptr) ::munmap(mapping_, size_);
}

}  // namespace korvel::probe
