#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include "KORVELArray/Array.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/Error.h"

namespace korvel::mx {

// A safetensors file that cannot be used. `truncated`: a read returned fewer bytes than the file
// promised (or the file is shorter than its 8-byte length prefix). `invalid`: the length prefix,
// the JSON header or a tensor entry failed validation. `unreadable`: the system refused to open,
// inspect, read or map the file.
class SafetensorsError final : public Error {
public:
    enum class Kind { truncated, invalid, unreadable };

    SafetensorsError(Kind kind, std::filesystem::path path, std::string detail);
    std::string description() const override;

    Kind kind() const { return kind_; }
    const std::filesystem::path& path() const { return path_; }
    const std::string& detail() const { return detail_; }

private:
    Kind kind_;
    std::filesystem::path path_;
    std::string detail_;
};

// The header's dtype names ("BF16", "F32", "BOOL", …), matched exactly.
std::optional<Dtype> safetensorsDtype(std::string_view name);
std::string_view safetensorsDtypeName(Dtype dtype);

// One tensor's entry: offsets are relative to the start of the data section, begin ≤ end, and
// end − begin = element count × dtype width.
struct SafetensorsTensorInfo {
    Dtype dtype = Dtype::float32;
    Shape shape;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;

    std::uint64_t byteCount() const { return end - begin; }
};

// A validated safetensors header: where the data section starts (8 + the header length), every
// tensor's entry and the "__metadata__" entries whose values are strings.
struct SafetensorsHeader {
    std::uint64_t dataSectionStart = 0;
    std::map<std::string, SafetensorsTensorInfo> tensors;
    std::map<std::string, std::string> metadata;
};

// Returns up to `count` bytes of the file at `offset`; fewer only when the file ends there (or the
// reader chooses to count a failed read as the end).
using SafetensorsReadAt = std::function<std::string(std::uint64_t offset, std::uint64_t count)>;

// The one header validator: reads the 8-byte length prefix, then the JSON header, in two calls of
// `readAt`, and trusts nothing in them: the length is at least 1, at most
// `SafetensorsFile::maximumHeaderBytes` and within `fileSize`; every dtype is one of the 13 known
// names; every dimension (at most 12) and offset is a non-negative whole number; each tensor's
// byte range lies inside the data section, equals its shape times its dtype's width without
// overflow, and overlaps no other non-empty tensor. Throws SafetensorsError: `truncated` when the
// file is shorter than 8 bytes or a read comes back short, `invalid` for everything else; what
// `readAt` throws passes through.
SafetensorsHeader readSafetensorsHeader(const std::filesystem::path& path, std::uint64_t fileSize, const SafetensorsReadAt& readAt);

// The header length a safetensors file announces in its first 8 bytes, read without parsing
// anything, so a caller can bound the headers of several files together before reading any.
// Opens like SafetensorsFile. Throws SafetensorsError (`truncated` for a file shorter than 8
// bytes, `unreadable`).
std::uint64_t readSafetensorsHeaderLength(const std::filesystem::path& path);

// The system's positioned read, replaceable where tests inject interrupted or failing reads.
using PositionedReadFunction = std::function<ssize_t(int descriptor, void* buffer, std::size_t count, off_t offset)>;

struct PositionedReadResult {
    std::uint64_t bytesRead = 0;
    int errorNumber = 0;  // the errno that ended the loop early; 0 when it completed or the file ended
};

// Reads `count` bytes at `offset` into `buffer` with positioned reads, never moving the file
// position: partial reads continue and reads interrupted by a signal (EINTR) are repeated; the end
// of the file or any other error ends the loop with what arrived so far.
PositionedReadResult readFileAt(int descriptor, void* buffer, std::uint64_t count, std::uint64_t offset,
                                const PositionedReadFunction& read = {});

// One open safetensors file. The file is opened without waiting (a FIFO or device standing in for
// it is refused as `unreadable`, "it is not a regular file"). Construction reads and validates the whole header with two
// positioned reads (the length prefix, then the JSON) and trusts nothing in it: the header length
// is at most `maximumHeaderBytes` and within the file, every dtype is one of the 13 known names,
// every dimension and offset is a non-negative whole number, every tensor's byte range lies inside
// the data section, matches its shape and dtype exactly, and overlaps no other tensor. Tensor
// bytes are read only when asked for. Const methods may be called from several threads.
class SafetensorsFile final {
public:
    static constexpr std::uint64_t maximumHeaderBytes = 128ull << 20;

    // Throws SafetensorsError.
    explicit SafetensorsFile(std::filesystem::path path);
    ~SafetensorsFile();
    SafetensorsFile(SafetensorsFile&&) noexcept;
    SafetensorsFile& operator=(SafetensorsFile&&) noexcept;

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t fileSize() const { return fileSize_; }
    // The open file's descriptor, for as long as this object lives.
    int descriptor() const { return descriptor_; }
    // Absolute offset of the data section: 8 + the header length.
    std::uint64_t dataSectionStart() const { return dataSectionStart_; }
    const std::map<std::string, SafetensorsTensorInfo>& tensors() const { return tensors_; }
    // The "__metadata__" entries whose values are strings.
    const std::map<std::string, std::string>& metadata() const { return metadata_; }
    bool contains(const std::string& name) const { return tensors_.count(name) != 0; }

    // Reads one tensor into a new array with positioned reads. `beforeAllocation`, when set, is
    // called with the tensor's byte count before anything is allocated and may throw to refuse
    // (a zero-byte tensor skips it). `dropFromPageCache` asks the kernel to drop the file's cached
    // pages of that range afterwards. Throws ArrayError for an unknown name, SafetensorsError
    // when the file turned out shorter, MemoryLimitError, or what `beforeAllocation` throws.
    Array load(const std::string& name, const BeforeAllocation& beforeAllocation = {}, bool dropFromPageCache = false) const;

    // A view of the tensor inside a read-only mapping of the whole file: nothing is copied and
    // pages are read when first touched. Mapped bytes do not count as active memory. Every
    // tensor of one file views the same buffer (see `isSameTensor`), and the file stays mapped
    // until the last view is gone. A tensor whose offset is not aligned for its dtype is loaded
    // instead.
    Array map(const std::string& name) const;

    // Every tensor, loaded.
    std::map<std::string, Array> loadAll() const;

private:
    struct Mapping;

    const SafetensorsTensorInfo& info(const std::string& name) const;

    std::filesystem::path path_;
    int descriptor_ = -1;
    std::uint64_t fileSize_ = 0;
    std::uint64_t dataSectionStart_ = 0;
    std::map<std::string, SafetensorsTensorInfo> tensors_;
    std::map<std::string, std::string> metadata_;
    mutable std::unique_ptr<std::mutex> mappingMutex_;
    // The whole mapped file as bytes; every mapped tensor is a view of this one buffer, so the
    // mapping lives as long as any of them and views of one tensor are the same tensor.
    mutable Array mapped_;
};

// Every tensor of the file, loaded, and its string metadata.
std::pair<std::map<std::string, Array>, std::map<std::string, std::string>> load_safetensors(const std::filesystem::path& path);

// Writes a safetensors file (atomically) from arrays, in name order, with the header padded to
// a multiple of 8 bytes so every tensor starts aligned. Meant for test fixtures and tools; the
// runtime only reads checkpoints.
void save_safetensors(const std::filesystem::path& path, const std::map<std::string, Array>& arrays,
                      const std::map<std::string, std::string>& metadata = {});

}  // namespace korvel::mx
