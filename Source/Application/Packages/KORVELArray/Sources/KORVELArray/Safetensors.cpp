/*
 * Reads, maps and writes safetensors files, which hold an 8-byte length, a JSON header and then
 * raw tensor bytes. Constructing a SafetensorsFile opens the descriptor and passes the header
 * through readSafetensorsHeader, so load and map can compute file offsets from the stored entries
 * without checking their arithmetic again. Header and tensor reads go through readFileAt, which
 * reports short reads and errors for its callers to turn into SafetensorsError. After construction
 * the const methods change only the lazily created mapping, guarded by mappingMutex_. Saving
 * builds the complete file in memory before handing it to the atomic writer.
 */
#include "KORVELArray/Safetensors.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "KORVELArray/ArrayError.h"
#include "KORVELArray/Creation.h"
#include "KORVELArray/Movement.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELPlatform/Process/FileDescriptor.h"
#include "KORVELPlatform/RegularFile.h"

namespace korvel::mx {

// Tensor bytes are read, mapped and saved exactly as they lie in memory, with no byte swapping, so
// a big-endian build would get wrong values. Only the length prefix is converted byte by byte.
static_assert(std::endian::native == std::endian::little, "safetensors data is little-endian");

SafetensorsError::SafetensorsError(Kind kind, std::filesystem::path path, std::string detail)
    : kind_(kind), path_(std::move(path)), detail_(std::move(detail)) {}

std::string SafetensorsError::description() const {
    switch (kind_) {
    case Kind::truncated: return "The safetensors file " + path_.string() + " is truncated: " + detail_ + ".";
    case Kind::invalid: return "The safetensors file " + path_.string() + " has an invalid header: " + detail_ + ".";
    case Kind::unreadable: return "The safetensors file " + path_.string() + " could not be read: " + detail_ + ".";
    }
    // Reached only if kind_ holds a value outside the enumeration. With no default case in the
    // switch, compilers can warn when a new Kind is not handled.
    return "The safetensors file " + path_.string() + " could not be used.";
}

namespace {

struct DtypeName {
    Dtype dtype;
    std::string_view name;
};

// Searched in both directions, by name when reading and by dtype when saving, so each name and
// each dtype must appear only once for a saved dtype to read back as itself.
constexpr DtypeName dtypeNames[] = {
    {Dtype::bool_, "BOOL"}, {Dtype::uint8, "U8"},    {Dtype::int8, "I8"},      {Dtype::int16, "I16"},
    {Dtype::uint16, "U16"}, {Dtype::int32, "I32"},   {Dtype::uint32, "U32"},   {Dtype::int64, "I64"},
    {Dtype::uint64, "U64"}, {Dtype::float16, "F16"}, {Dtype::bfloat16, "BF16"}, {Dtype::float32, "F32"},
    {Dtype::float64, "F64"},
};

std::string systemReason(const char* operation, int errorNumber) {
    return std::string(operation) + " failed (" + std::strerror(errorNumber) + ")";
}

// The bytes at `offset` for the header reader; a read error is reported as unreadable.
std::string readOrThrow(int descriptor, const std::filesystem::path& path, std::uint64_t offset, std::uint64_t count) {
    // The buffer is allocated at the full count, so callers must bound the count first;
    // readSafetensorsHeader does so before asking for the JSON.
    std::string bytes(static_cast<std::size_t>(count), '\0');
    const PositionedReadResult result = readFileAt(descriptor, bytes.data(), count, offset);
    if (result.errorNumber != 0) {
        throw SafetensorsError(SafetensorsError::Kind::unreadable, path, systemReason("read", result.errorNumber));
    }
    // A short read is not an error here. The string is cut to what arrived, and
    // readSafetensorsHeader compares its size to report truncation.
    bytes.resize(static_cast<std::size_t>(result.bytesRead));
    return bytes;
}

// Opens a checkpoint file without waiting on a FIFO or device standing in for it.
int openCheckpointFile(const std::filesystem::path& path) {
    const int descriptor = openRegularFileForReading(path);
    if (descriptor < 0) {
        throw SafetensorsError(SafetensorsError::Kind::unreadable, path,
                               errno == EINVAL ? std::string("it is not a regular file") : systemReason("open", errno));
    }
    return descriptor;
}

// Starts at the last, most significant byte and shifts each earlier one in below it: the bytes 10
// 01 00 … (hex) give 1, then 0x110 = 272. The cast to unsigned char keeps bytes from 0x80 up from
// being sign-extended over the higher bits. The prefix must hold at least 8 characters.
std::uint64_t littleEndianLength(const std::string& prefix) {
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(prefix[static_cast<std::size_t>(i)]);
    return length;
}

// The JSON parser stores a non-negative integer literal as unsigned, so -1, 2.0 and 1e3 are
// refused here, as is an integer too large for 64 bits, which it stores as floating point.
std::optional<std::uint64_t> wholeNumber(const nlohmann::json& value) {
    if (!value.is_number_unsigned()) return std::nullopt;
    return value.get<std::uint64_t>();
}

}  // namespace

std::optional<Dtype> safetensorsDtype(std::string_view name) {
    for (const auto& entry : dtypeNames) {
        if (entry.name == name) return entry.dtype;
    }
    return std::nullopt;
}

std::string_view safetensorsDtypeName(Dtype dtype) {
    for (const auto& entry : dtypeNames) {
        if (entry.dtype == dtype) return entry.name;
    }
    return "";
}

// Unmaps the file when the last owner lets go. The Array made in map() shares ownership of it, so
// views can outlive the SafetensorsFile, and closing the descriptor does not end a mapping.
struct SafetensorsFile::Mapping {
    void* address = nullptr;
    std::size_t length = 0;
    ~Mapping() {
        if (address != nullptr) ::munmap(address, length);
    }
};

PositionedReadResult readFileAt(int descriptor, void* buffer, std::uint64_t count, std::uint64_t offset,
                                const PositionedReadFunction& read) {
    PositionedReadResult result;
    auto* bytes = static_cast<char*>(buffer);
    while (result.bytesRead < count) {
        // Asks for at most 1 GiB per call, because one system read may transfer less than a very
        // large request. A count of 2.5 GiB takes at least three calls: 1, 1 and 0.5 GiB.
        const std::uint64_t want = std::min<std::uint64_t>(count - result.bytesRead, 1ull << 30);
        const off_t position = static_cast<off_t>(offset + result.bytesRead);
        const ssize_t got = read ? read(descriptor, bytes + result.bytesRead, static_cast<std::size_t>(want), position)
                                 : ::pread(descriptor, bytes + result.bytesRead, static_cast<std::size_t>(want), position);
        if (got < 0) {
            // bytesRead has not changed, so the next round repeats the same request at the same
            // position.
            if (errno == EINTR) continue;
            result.errorNumber = errno;
            break;
        }
        // End of file leaves errorNumber at 0. Callers must therefore compare bytesRead with count
        // as well as checking for an error.
        if (got == 0) break;
        result.bytesRead += static_cast<std::uint64_t>(got);
    }
    return result;
}

SafetensorsHeader readSafetensorsHeader(const std::filesystem::path& path, std::uint64_t fileSize, const SafetensorsReadAt& readAt) {
    using Kind = SafetensorsError::Kind;
    // This check has to come first: it also keeps fileSize - 8 below from wrapping around.
    if (fileSize < 8) throw SafetensorsError(Kind::truncated, path, "it is shorter than the 8-byte header length");
    const std::string prefix = readAt(0, 8);
    if (prefix.size() != 8) throw SafetensorsError(Kind::truncated, path, "the header length could not be read");
    const std::uint64_t headerLength = littleEndianLength(prefix);
    // Checked before the header is read, so an absurd length cannot cause a huge allocation.
    // Comparing with fileSize - 8 instead of adding 8 to headerLength avoids overflow; a 100-byte
    // file allows a header of at most 92 bytes.
    if (headerLength == 0 || headerLength > SafetensorsFile::maximumHeaderBytes || headerLength > fileSize - 8) {
        throw SafetensorsError(Kind::invalid, path, "the header length " + std::to_string(headerLength) + " is not usable");
    }
    const std::string header = readAt(8, headerLength);
    if (header.size() != headerLength) throw SafetensorsError(Kind::truncated, path, "the header ends early");
    // The last argument turns parse exceptions off. Malformed JSON comes back as a discarded
    // value, which the next check turns into a SafetensorsError.
    const nlohmann::json document = nlohmann::json::parse(header, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        throw SafetensorsError(Kind::invalid, path, "the header is not a JSON object");
    }
    SafetensorsHeader result;
    result.dataSectionStart = 8 + headerLength;
    const std::uint64_t dataLength = fileSize - result.dataSectionStart;
    for (const auto& [name, entry] : document.items()) {
        // Metadata is handled leniently: a value that is not an object is ignored, and so are
        // entries that are not strings. Neither makes the file invalid.
        if (name == "__metadata__") {
            if (entry.is_object()) {
                for (const auto& [key, value] : entry.items()) {
                    if (value.is_string()) result.metadata[key] = value.get<std::string>();
                }
            }
            continue;
        }
        const std::string& tensorName = name;  // clang 14 cannot capture a structured binding
        // Returns the error instead of throwing it, so that each call site reads as a throw and
        // visibly ends the path there.
        auto refuse = [&](const std::string& reason) {
            return SafetensorsError(Kind::invalid, path, "tensor \"" + tensorName + "\" " + reason);
        };
        if (!entry.is_object()) throw refuse("is not an object");
        const auto dtypeEntry = entry.find("dtype");
        if (dtypeEntry == entry.end() || !dtypeEntry->is_string()) throw refuse("has no dtype");
        const auto dtype = safetensorsDtype(dtypeEntry->get<std::string>());
        if (!dtype) throw refuse("has the unsupported dtype " + dtypeEntry->get<std::string>());
        const auto shapeEntry = entry.find("shape");
        if (shapeEntry == entry.end() || !shapeEntry->is_array()) throw refuse("has no shape");
        SafetensorsTensorInfo info;
        info.dtype = *dtype;
        // Starts at the width of one element and is multiplied by each dimension: F32 with shape
        // [2, 3] goes 4, 8, 24. An empty shape is a scalar and keeps the element width; a zero
        // dimension makes the size 0.
        std::uint64_t bytes = size_of(*dtype);
        for (const auto& dimension : *shapeEntry) {
            const auto value = wholeNumber(dimension);
            // Shape stores signed 64-bit lengths, so anything above INT64_MAX would turn negative
            // in the cast below.
            if (!value || *value > static_cast<std::uint64_t>(INT64_MAX)) throw refuse("has an invalid dimension");
            info.shape.push_back(static_cast<std::int64_t>(*value));
            const auto product = checkedMultiply(bytes, *value);
            if (!product) throw refuse("is too large");
            bytes = *product;
        }
        if (info.shape.size() > 12) throw refuse("has more than 12 dimensions");
        const auto offsets = entry.find("data_offsets");
        if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2) throw refuse("has no data offsets");
        const auto begin = wholeNumber((*offsets)[0]);
        const auto end = wholeNumber((*offsets)[1]);
        // Having begin ≤ end established here keeps the subtraction in the next check from
        // wrapping.
        if (!begin || !end || *begin > *end || *end > dataLength) throw refuse("has data offsets outside the data section");
        if (*end - *begin != bytes) throw refuse("has a byte range that does not match its shape and dtype");
        info.begin = *begin;
        info.end = *end;
        // Names are already unique in the parsed JSON object, so this always inserts.
        result.tensors.emplace(name, std::move(info));
    }
    // Zero-byte tensors may sit anywhere; non-empty ones may touch but not overlap.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const auto& [name, info] : result.tensors) {
        // An empty range inside another tensor would look like an overlap below: (4, 4) sorts
        // after (0, 8) and starts before 8.
        if (info.end > info.begin) ranges.emplace_back(info.begin, info.end);
    }
    // Once sorted by start, comparing neighbours is enough: if each range starts at or after the
    // end of the one before, the ends rise too. (0, 8) and (8, 12) only touch and pass; (0, 8) and
    // (4, 12) are refused.
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first < ranges[i - 1].second) throw SafetensorsError(Kind::invalid, path, "two tensors overlap");
    }
    return result;
}

SafetensorsFile::SafetensorsFile(std::filesystem::path path)
    : path_(std::move(path)), mappingMutex_(std::make_unique<std::mutex>()) {
    using Kind = SafetensorsError::Kind;
    descriptor_ = openCheckpointFile(path_);
    // The destructor does not run for an object whose constructor throws, so the descriptor must
    // be closed by hand on every failure from here on.
    try {
        struct stat status {};
        // Asks the open descriptor, not the path, so the size belongs to the very file being read
        // even if the path is replaced meanwhile.
        if (::fstat(descriptor_, &status) != 0) throw SafetensorsError(Kind::unreadable, path_, systemReason("fstat", errno));
        fileSize_ = static_cast<std::uint64_t>(status.st_size);
        SafetensorsHeader header = readSafetensorsHeader(path_, fileSize_, [&](std::uint64_t offset, std::uint64_t count) {
            return readOrThrow(descriptor_, path_, offset, count);
        });
        dataSectionStart_ = header.dataSectionStart;
        tensors_ = std::move(header.tensors);
        metadata_ = std::move(header.metadata);
    } catch (...) {
        ::close(descriptor_);
        descriptor_ = -1;
        throw;
    }
}

// Returns the announced length as it stands, including zero or a value above maximumHeaderBytes.
// Those limits are applied only in readSafetensorsHeader.
std::uint64_t readSafetensorsHeaderLength(const std::filesystem::path& path) {
    using Kind = SafetensorsError::Kind;
    const FileDescriptor descriptor(openCheckpointFile(path));
    std::string prefix(8, '\0');
    const PositionedReadResult result = readFileAt(descriptor.get(), prefix.data(), 8, 0);
    if (result.errorNumber != 0) throw SafetensorsError(Kind::unreadable, path, systemReason("read", result.errorNumber));
    if (result.bytesRead != 8) throw SafetensorsError(Kind::truncated, path, "it is shorter than the 8-byte header length");
    return littleEndianLength(prefix);
}

SafetensorsFile::~SafetensorsFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

// The source is left with descriptor -1, so its destructor closes nothing, and with a null mutex,
// so map() must not be called on it until it has been assigned to again.
SafetensorsFile::SafetensorsFile(SafetensorsFile&& other) noexcept
    : path_(std::move(other.path_)),
      descriptor_(std::exchange(other.descriptor_, -1)),
      fileSize_(other.fileSize_),
      dataSectionStart_(other.dataSectionStart_),
      tensors_(std::move(other.tensors_)),
      metadata_(std::move(other.metadata_)),
      mappingMutex_(std::move(other.mappingMutex_)),
      mapped_(std::move(other.mapped_)) {}

SafetensorsFile& SafetensorsFile::operator=(SafetensorsFile&& other) noexcept {
    // Without this test, self-assignment would close the descriptor that the object goes on using.
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        path_ = std::move(other.path_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        fileSize_ = other.fileSize_;
        dataSectionStart_ = other.dataSectionStart_;
        tensors_ = std::move(other.tensors_);
        metadata_ = std::move(other.metadata_);
        mappingMutex_ = std::move(other.mappingMutex_);
        mapped_ = std::move(other.mapped_);
    }
    return *this;
}

// The reference points into tensors_, so it holds only until this object is assigned to, moved
// from or destroyed.
const SafetensorsTensorInfo& SafetensorsFile::info(const std::string& name) const {
    const auto found = tensors_.find(name);
    if (found == tensors_.end()) throw ArrayError("The safetensors file " + path_.string() + " has no tensor \"" + name + "\".");
    return found->second;
}

Array SafetensorsFile::load(const std::string& name, const BeforeAllocation& beforeAllocation, bool dropFromPageCache) const {
    const SafetensorsTensorInfo& tensor = info(name);
    const std::uint64_t bytes = tensor.byteCount();
    if (bytes == 0) return zeros(tensor.shape, tensor.dtype);
    if (beforeAllocation) beforeAllocation(bytes);
    Array result = Array::empty(tensor.shape, tensor.dtype);
    const std::uint64_t offset = dataSectionStart_ + tensor.begin;
    const PositionedReadResult read = readFileAt(descriptor_, result.mutable_data(), bytes, offset);
    // Runs before the result is checked, so the range is also dropped after a failed or short
    // read. It is only advice to the kernel, so its return value is ignored; the read's own error
    // is already kept in the result.
    if (dropFromPageCache) {
        ::posix_fadvise(descriptor_, static_cast<off_t>(offset), static_cast<off_t>(bytes), POSIX_FADV_DONTNEED);
    }
    if (read.errorNumber != 0) {
        throw SafetensorsError(SafetensorsError::Kind::unreadable, path_, systemReason("read", read.errorNumber));
    }
    const std::uint64_t got = read.bytesRead;
    // The header was checked against the size at opening, so a short read here means that the file
    // has shrunk since. The partly filled array is discarded by the throw.
    if (got != bytes) {
        throw SafetensorsError(SafetensorsError::Kind::truncated, path_,
                               "tensor \"" + name + "\" needs " + std::to_string(bytes) + " bytes but " + std::to_string(got) + " arrived");
    }
    return result;
}

Array SafetensorsFile::map(const std::string& name) const {
    const SafetensorsTensorInfo& tensor = info(name);
    const std::uint64_t offset = dataSectionStart_ + tensor.begin;
    // The mapping starts at file offset 0 on a page boundary, so an absolute offset divisible by
    // the element width is also an aligned address. With the data section at 108, a first tensor
    // of F32 can be mapped, while F64 leaves a remainder of 4 and is loaded.
    if (tensor.byteCount() == 0 || offset % size_of(tensor.dtype) != 0) return load(name);
    Array mapped;
    {
        // The first caller maps the file and later ones reuse that mapping. The lock also covers
        // the copy into the local array, since another thread may be assigning mapped_.
        std::lock_guard lock(*mappingMutex_);
        if (!mapped_.valid()) {
            void* address = ::mmap(nullptr, static_cast<std::size_t>(fileSize_), PROT_READ, MAP_PRIVATE, descriptor_, 0);
            if (address == MAP_FAILED) throw SafetensorsError(SafetensorsError::Kind::unreadable, path_, systemReason("mmap", errno));
            auto mapping = std::make_shared<Mapping>();
            mapping->address = address;
            mapping->length = static_cast<std::size_t>(fileSize_);
            mapped_ = Array::external(address, {static_cast<std::int64_t>(fileSize_)}, Dtype::uint8, std::move(mapping));
        }
        mapped = mapped_;
    }
    // A file cut short after opening would fault on access; check the size again first.
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0 || static_cast<std::uint64_t>(status.st_size) < offset + tensor.byteCount()) {
        throw SafetensorsError(SafetensorsError::Kind::truncated, path_, "tensor \"" + name + "\" lies past the end of the file");
    }
    // The base array is typed as bytes, but the view's offset counts elements of the tensor's
    // dtype: byte offset 136 is element 34 for F32.
    const auto elementOffset = static_cast<std::int64_t>(offset / size_of(tensor.dtype));
    return Array::view(mapped, tensor.shape, contiguousStrides(tensor.shape), elementOffset, tensor.dtype);
}

std::map<std::string, Array> SafetensorsFile::loadAll() const {
    std::map<std::string, Array> arrays;
    for (const auto& [name, tensor] : tensors_) arrays.emplace(name, load(name));
    return arrays;
}

std::pair<std::map<std::string, Array>, std::map<std::string, std::string>> load_safetensors(const std::filesystem::path& path) {
    // The file is closed on return. That is fine for the arrays, because loadAll reads into new
    // memory instead of mapping.
    const SafetensorsFile file(path);
    return {file.loadAll(), file.metadata()};
}

void save_safetensors(const std::filesystem::path& path, const std::map<std::string, Array>& arrays,
                      const std::map<std::string, std::string>& metadata) {
    nlohmann::json header = nlohmann::json::object();
    if (!metadata.empty()) header["__metadata__"] = metadata;
    // Counts from the start of the data section, not of the file. Arrays of 24 and 8 bytes get the
    // offsets [0, 24] and [24, 32].
    std::uint64_t offset = 0;
    for (const auto& [name, array] : arrays) {
        const std::uint64_t bytes = array.nbytes();
        header[name] = {{"dtype", safetensorsDtypeName(array.dtype())}, {"shape", array.shape()}, {"data_offsets", {offset, offset + bytes}}};
        offset += bytes;
    }
    std::string headerText = header.dump();
    // Pads with spaces, which JSON permits after the object, and the padding counts towards the
    // header length. A 61-byte header gets 3 and becomes 64; the outer remainder makes a header of
    // 64 get 0 instead of 8.
    headerText.append((8 - headerText.size() % 8) % 8, ' ');
    std::string file;
    file.reserve(8 + headerText.size() + static_cast<std::size_t>(offset));
    const std::uint64_t length = headerText.size();
    // Writes the lowest byte first, the reverse of littleEndianLength.
    for (int i = 0; i < 8; ++i) file.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    file += headerText;
    // Must visit the arrays in the same order as the loop that assigned the offsets; both walk the
    // same sorted map.
    for (const auto& [name, array] : arrays) {
        // A strided view's elements need not lie side by side in order, so its raw bytes could not
        // be appended directly.
        const Array data = contiguous(array);
        file.append(static_cast<const char*>(data.raw_data()), data.nbytes());
    }
    writeFileAtomically(path, file);
}

}  // namespace korvel::mx
