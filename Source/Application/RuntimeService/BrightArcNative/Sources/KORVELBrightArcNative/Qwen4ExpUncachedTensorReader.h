#pragma once

// Reads single tensors of one checkpoint shard without leaving its bytes in the page cache: each
// tensor is read with positioned reads straight into its array, and its pages are dropped from
// the cache afterwards (Linux has no per-descriptor switch to turn caching off). One reader per
// shard; it owns the descriptor and closes it when it goes. Reads never move a shared file
// position, so several threads may read tensors of one reader at once.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

#include "KORVELArray/Array.h"
#include "KORVELArray/Safetensors.h"
#include "KORVELBrightArcNative/Qwen4ExpSafetensorsHeader.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/Error.h"

namespace korvel::brightarc {

class Qwen4ExpUncachedTensorReaderError final : public Error {
public:
    enum class Case { cannotOpen, missingTensor, shortRead };

    static Qwen4ExpUncachedTensorReaderError cannotOpen(std::filesystem::path file, std::int32_t errorNumber);
    static Qwen4ExpUncachedTensorReaderError missingTensor(std::string name);
    static Qwen4ExpUncachedTensorReaderError shortRead(std::filesystem::path file, std::int64_t expected, std::int64_t got);

    std::string description() const override;
    Case kind() const { return case_; }

    friend bool operator==(const Qwen4ExpUncachedTensorReaderError& a, const Qwen4ExpUncachedTensorReaderError& b) {
        return a.case_ == b.case_ && a.file_ == b.file_ && a.name_ == b.name_ && a.first_ == b.first_ && a.second_ == b.second_;
    }

private:
    explicit Qwen4ExpUncachedTensorReaderError(Case kind) : case_(kind) {}

    Case case_;
    std::filesystem::path file_;
    std::string name_;
    std::int64_t first_ = 0;   // errno, or the expected byte count
    std::int64_t second_ = 0;  // the bytes that arrived
};

class Qwen4ExpUncachedTensorReader final {
public:
    // Opens the shard read-only and reads its header. Throws cannotOpen with the errno, or the
    // header's Qwen4ExpSafetensorsHeaderError unchanged (the descriptor is closed first). `read`
    // replaces the system's positioned read for tensor bytes (tests inject failures with it).
    explicit Qwen4ExpUncachedTensorReader(std::filesystem::path file, mx::PositionedReadFunction read = {});
    ~Qwen4ExpUncachedTensorReader();
    Qwen4ExpUncachedTensorReader(const Qwen4ExpUncachedTensorReader&) = delete;
    Qwen4ExpUncachedTensorReader& operator=(const Qwen4ExpUncachedTensorReader&) = delete;

    // The tensor as an array of its stored dtype and shape. A tensor of B > 0 bytes first passes
    // 2 × B to `beforeAllocation`, whose error reaches the caller before anything is allocated or
    // read; a zero-byte tensor gives zeros without the call. Throws missingTensor, shortRead (the
    // file ended or a read failed), MemoryLimitError or what `beforeAllocation` throws; a failed
    // read leaves the reader usable.
    mx::Array array(const std::string& name, const BeforeAllocation& beforeAllocation = {}) const;

    const std::filesystem::path& url() const { return file_; }
    const Qwen4ExpSafetensorsHeader& header() const { return header_; }

private:
    std::filesystem::path file_;
    int descriptor_ = -1;
    Qwen4ExpSafetensorsHeader header_;
    mx::PositionedReadFunction read_;
};

}  // namespace korvel::brightarc
