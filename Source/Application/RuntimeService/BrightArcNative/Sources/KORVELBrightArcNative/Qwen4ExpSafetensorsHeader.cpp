/*
 * Reads a shard's header through the shared validator and restates the result in this reader's own
 * types. Both `read` forms find the file size, then hand `parse` a callback that fetches bytes at
 * an offset; they differ in who owns the descriptor and in how a failed read is reported. One
 * table links each element type to its header text and array type, and all the conversions go
 * through it.
 */
#include "KORVELBrightArcNative/Qwen4ExpSafetensorsHeader.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KORVELArray/Safetensors.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/RegularFile.h"

namespace korvel::brightarc {

namespace {

// One element type in its three forms: this reader's enum, the header's text and the array
// library's type.
struct DTypeRow {
    Qwen4ExpSafetensorsDType dtype;
    std::string_view text;
    mx::Dtype arrayType;
};

using D = Qwen4ExpSafetensorsDType;
// The rows must keep the order of the enum's values, because `row` uses the value as an index. A
// new type needs its row at the matching place.
constexpr DTypeRow dtypeRows[] = {
    {D::uint8, "U8", mx::Dtype::uint8},          {D::int8, "I8", mx::Dtype::int8},
    {D::int16, "I16", mx::Dtype::int16},         {D::uint16, "U16", mx::Dtype::uint16},
    {D::int32, "I32", mx::Dtype::int32},         {D::uint32, "U32", mx::Dtype::uint32},
    {D::int64, "I64", mx::Dtype::int64},         {D::uint64, "U64", mx::Dtype::uint64},
    {D::float16, "F16", mx::Dtype::float16},     {D::bfloat16, "BF16", mx::Dtype::bfloat16},
    {D::float32, "F32", mx::Dtype::float32},     {D::float64, "F64", mx::Dtype::float64},
    {D::bool_, "BOOL", mx::Dtype::bool_},
};

const DTypeRow& row(Qwen4ExpSafetensorsDType dtype) { return dtypeRows[static_cast<int>(dtype)]; }

// Searches by array type, since the library's own numbering need not match the order of the table.
Qwen4ExpSafetensorsDType fromArrayDtype(mx::Dtype type) {
    for (const auto& entry : dtypeRows) {
        if (entry.arrayType == type) return entry.dtype;
    }
    return D::uint8;  // unreachable: the validator knows the same 13 types
}

// The shared validator's result in this reader's terms, its refusals mapped to ours.
Qwen4ExpSafetensorsHeader parse(const std::filesystem::path& file, std::uint64_t fileSize, const mx::SafetensorsReadAt& readAt) {
    mx::SafetensorsHeader parsed;
    try {
        // Only the validator's own errors are translated. A FileError thrown by the callback
        // passes through this call unchanged.
        parsed = mx::readSafetensorsHeader(file, fileSize, readAt);
    } catch (const mx::SafetensorsError& error) {
        const auto kind = error.kind() == mx::SafetensorsError::Kind::invalid ? Qwen4ExpSafetensorsHeaderError::Case::invalidJSON
                                                                             : Qwen4ExpSafetensorsHeaderError::Case::truncated;
        throw Qwen4ExpSafetensorsHeaderError(kind, file);
    }
    Qwen4ExpSafetensorsHeader header;
    header.dataSectionStart = parsed.dataSectionStart;
    // The shape is moved out of `parsed`, which is not used again; the name is a map key and has
    // to be copied.
    for (auto& [name, info] : parsed.tensors) {
        header.tensors.emplace(name, Qwen4ExpSafetensorsTensorDescriptor{fromArrayDtype(info.dtype), std::move(info.shape), {info.begin, info.end}});
    }
    return header;
}

// Owns an open descriptor and closes it on destruction, also when parsing throws. Copying is
// forbidden because two owners would close the same number twice.
class ClosingDescriptor final {
public:
    explicit ClosingDescriptor(int descriptor) : descriptor_(descriptor) {}
    ~ClosingDescriptor() { ::close(descriptor_); }  // a close error changes nothing for a reader
    ClosingDescriptor(const ClosingDescriptor&) = delete;
    ClosingDescriptor& operator=(const ClosingDescriptor&) = delete;
    int get() const { return descriptor_; }

private:
    int descriptor_;
};

}  // namespace

std::string_view rawValue(Qwen4ExpSafetensorsDType dtype) { return row(dtype).text; }

std::optional<Qwen4ExpSafetensorsDType> qwen4ExpSafetensorsDTypeFromRaw(std::string_view text) {
    for (const auto& entry : dtypeRows) {
        if (entry.text == text) return entry.dtype;
    }
    return std::nullopt;
}

std::uint64_t byteWidth(Qwen4ExpSafetensorsDType dtype) { return mx::size_of(row(dtype).arrayType); }

mx::Dtype arrayDtype(Qwen4ExpSafetensorsDType dtype) { return row(dtype).arrayType; }

std::uint64_t Qwen4ExpSafetensorsTensorDescriptor::elementCount() const {
    // Starting at 1 gives a scalar, whose shape is empty, one element. Any zero dimension makes
    // the count 0.
    std::uint64_t count = 1;
    for (const std::int64_t dimension : shape) count *= static_cast<std::uint64_t>(dimension);
    return count;
}

std::string Qwen4ExpSafetensorsHeaderError::description() const {
    switch (case_) {
    case Case::truncated: return "En-tête safetensors tronqué : " + file_.string();
    case Case::invalidJSON: return "En-tête safetensors invalide : " + file_.string();
    }
    return "En-tête safetensors invalide : " + file_.string();
}

// The descriptor stays the caller's: it is not closed here, on success or on failure.
Qwen4ExpSafetensorsHeader Qwen4ExpSafetensorsHeader::read(int fileDescriptor, const std::filesystem::path& file) {
    struct stat status {};
    if (::fstat(fileDescriptor, &status) != 0) throw Qwen4ExpSafetensorsHeaderError(Qwen4ExpSafetensorsHeaderError::Case::truncated, file);
    // A failed read ends with what arrived, which the validator then finds short: truncated.
    return parse(file, static_cast<std::uint64_t>(status.st_size), [&](std::uint64_t offset, std::uint64_t count) {
        std::string bytes(static_cast<std::size_t>(count), '\0');
        // Cuts the buffer to the bytes that arrived. The error number is not looked at, which is
        // what turns a read failure into a short read.
        bytes.resize(static_cast<std::size_t>(mx::readFileAt(fileDescriptor, bytes.data(), count, offset).bytesRead));
        return bytes;
    });
}

Qwen4ExpSafetensorsHeader Qwen4ExpSafetensorsHeader::read(const std::filesystem::path& file) {
    const int opened = openRegularFileForReading(file);
    // errno is taken at once, before another system call can replace it.
    if (opened < 0) throw FileError("opened", file, errno);
    const ClosingDescriptor descriptor(opened);
    // The end position serves as the file size. The moved position does not disturb the reads,
    // which each give their own offset.
    const off_t end = ::lseek(descriptor.get(), 0, SEEK_END);
    if (end < 0) throw FileError("positioned", file, errno);
    return parse(file, static_cast<std::uint64_t>(end), [&](std::uint64_t offset, std::uint64_t count) {
        std::string bytes(static_cast<std::size_t>(count), '\0');
        const mx::PositionedReadResult result = mx::readFileAt(descriptor.get(), bytes.data(), count, offset);
        // Checked before the length, so an I/O error is reported as such and not as a truncated
        // header.
        if (result.errorNumber != 0) throw FileError("read", file, result.errorNumber);
        bytes.resize(static_cast<std::size_t>(result.bytesRead));
        return bytes;
    });
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> Qwen4ExpSafetensorsHeader::absoluteRange(const std::string& name) const {
    const auto found = tensors.find(name);
    if (found == tensors.end()) return std::nullopt;
    // Offsets in the header count from the data section. With a 100-byte header the section starts
    // at 108, and offsets (16, 48) give the range [124, 156).
    return std::pair{dataSectionStart + found->second.dataOffsets.first, dataSectionStart + found->second.dataOffsets.second};
}

}  // namespace korvel::brightarc
