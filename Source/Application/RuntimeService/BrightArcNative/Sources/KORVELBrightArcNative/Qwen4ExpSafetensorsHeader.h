#pragma once

// The validated header of one checkpoint shard: where the data section starts and, per tensor,
// its element type, shape and byte range. Nothing in a header is trusted; a shard whose header
// fails any check is refused as a whole (the rules are KORVELArray's `readSafetensorsHeader`, the
// one validator of the system). Reading touches only the header, with two positioned reads.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "KORVELArray/Dtype.h"
#include "KORVELArray/Array.h"
#include "KORVELPlatform/Error.h"

namespace korvel::brightarc {

// The element types a shard may hold, in this order; the raw value is the header's text.
enum class Qwen4ExpSafetensorsDType { uint8, int8, int16, uint16, int32, uint32, int64, uint64, float16, bfloat16, float32, float64, bool_ };

// "U8", "I8", …, "BOOL".
std::string_view rawValue(Qwen4ExpSafetensorsDType dtype);
// Exact, case-sensitive; other texts (other safetensors types included) give nothing.
std::optional<Qwen4ExpSafetensorsDType> qwen4ExpSafetensorsDTypeFromRaw(std::string_view text);
std::uint64_t byteWidth(Qwen4ExpSafetensorsDType dtype);
// The array library's type of the same name.
mx::Dtype arrayDtype(Qwen4ExpSafetensorsDType dtype);

struct Qwen4ExpSafetensorsTensorDescriptor {
    Qwen4ExpSafetensorsDType dtype = Qwen4ExpSafetensorsDType::float32;
    mx::Shape shape;                                    // each dimension ≥ 0; empty for a scalar
    std::pair<std::uint64_t, std::uint64_t> dataOffsets;  // (start, end) within the data section

    std::uint64_t byteCount() const { return dataOffsets.second - dataOffsets.first; }
    std::uint64_t elementCount() const;

    friend bool operator==(const Qwen4ExpSafetensorsTensorDescriptor&, const Qwen4ExpSafetensorsTensorDescriptor&) = default;
};

// `truncated`: a read came back short (or failed, in the descriptor form), or the file is shorter
// than 8 bytes. `invalidJSON`: the length prefix, the JSON or a descriptor failed validation.
class Qwen4ExpSafetensorsHeaderError final : public Error {
public:
    enum class Case { truncated, invalidJSON };

    Qwen4ExpSafetensorsHeaderError(Case kind, std::filesystem::path file) : case_(kind), file_(std::move(file)) {}
    std::string description() const override;
    Case kind() const { return case_; }
    const std::filesystem::path& file() const { return file_; }

    friend bool operator==(const Qwen4ExpSafetensorsHeaderError& a, const Qwen4ExpSafetensorsHeaderError& b) {
        return a.case_ == b.case_ && a.file_ == b.file_;
    }

private:
    Case case_;
    std::filesystem::path file_;
};

struct Qwen4ExpSafetensorsHeader {
    std::uint64_t dataSectionStart = 0;  // 8 + the header length
    std::map<std::string, Qwen4ExpSafetensorsTensorDescriptor> tensors;

    // From an open descriptor of the shard (`file` names it in errors). Its size comes from
    // fstat; a failed fstat, a failed or short read, or a file under 8 bytes is `truncated`.
    // Throws Qwen4ExpSafetensorsHeaderError.
    static Qwen4ExpSafetensorsHeader read(int fileDescriptor, const std::filesystem::path& file);
    // Opens the file itself and closes it on every exit. A file that cannot be opened, sized or
    // read throws FileError unchanged; a short read is `truncated`. Otherwise throws
    // Qwen4ExpSafetensorsHeaderError.
    static Qwen4ExpSafetensorsHeader read(const std::filesystem::path& file);

    // The tensor's absolute file offsets [start, end), or nothing for an unknown name.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> absoluteRange(const std::string& name) const;
};

}  // namespace korvel::brightarc
