/*
 * Opens one shard, keeps its parsed header in memory and serves tensors by name from it. A read
 * looks the name up, lets the caller's hook object to the memory, allocates the array, fills it at
 * the tensor's absolute offset and asks the kernel to drop those pages. The error class carries
 * the file, name and numbers for the failures raised here and turns them into French messages.
 */
#include "KORVELBrightArcNative/Qwen4ExpUncachedTensorReader.h"

#include <fcntl.h>
#include <unistd.h>

#include "KORVELArray/Creation.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELPlatform/RegularFile.h"

namespace korvel::brightarc {

Qwen4ExpUncachedTensorReaderError Qwen4ExpUncachedTensorReaderError::cannotOpen(std::filesystem::path file, std::int32_t errorNumber) {
    Qwen4ExpUncachedTensorReaderError error(Case::cannotOpen);
    error.file_ = std::move(file);
    error.first_ = errorNumber;
    return error;
}

Qwen4ExpUncachedTensorReaderError Qwen4ExpUncachedTensorReaderError::missingTensor(std::string name) {
    Qwen4ExpUncachedTensorReaderError error(Case::missingTensor);
    error.name_ = std::move(name);
    return error;
}

// With 4096 expected and 1024 got, the message ends in "attendu 4096 octets, lu 1024."
Qwen4ExpUncachedTensorReaderError Qwen4ExpUncachedTensorReaderError::shortRead(std::filesystem::path file, std::int64_t expected,
                                                                               std::int64_t got) {
    Qwen4ExpUncachedTensorReaderError error(Case::shortRead);
    error.file_ = std::move(file);
    error.first_ = expected;
    error.second_ = got;
    return error;
}

std::string Qwen4ExpUncachedTensorReaderError::description() const {
    switch (case_) {
    case Case::cannotOpen: return "Impossible d'ouvrir " + file_.string() + " sans cache (errno " + std::to_string(first_) + ").";
    case Case::missingTensor: return "Tenseur absent du shard : " + name_ + ".";
    case Case::shortRead:
        return "Lecture tronquée sur " + file_.string() + " : attendu " + std::to_string(first_) + " octets, lu " + std::to_string(second_) + ".";
    }
    // Reached only when case_ holds none of the enumerators; it gives the function a return value
    // on every path.
    return "Tenseur absent du shard : " + name_ + ".";
}

Qwen4ExpUncachedTensorReader::Qwen4ExpUncachedTensorReader(std::filesystem::path file, mx::PositionedReadFunction read)
    : file_(std::move(file)), read_(std::move(read)) {
    // A FIFO or device standing in for the shard is refused rather than waited on.
    descriptor_ = openRegularFileForReading(file_);
    if (descriptor_ < 0) throw Qwen4ExpUncachedTensorReaderError::cannotOpen(file_, errno);
    // A constructor that throws never gets its destructor run, so a header failure has to close
    // the descriptor here or it would leak.
    try {
        header_ = Qwen4ExpSafetensorsHeader::read(descriptor_, file_);
    } catch (...) {
        ::close(descriptor_);
        throw;
    }
}

Qwen4ExpUncachedTensorReader::~Qwen4ExpUncachedTensorReader() { ::close(descriptor_); }

mx::Array Qwen4ExpUncachedTensorReader::array(const std::string& name, const BeforeAllocation& beforeAllocation) const {
    const auto found = header_.tensors.find(name);
    if (found == header_.tensors.end()) throw Qwen4ExpUncachedTensorReaderError::missingTensor(name);
    const Qwen4ExpSafetensorsTensorDescriptor& tensor = found->second;
    const mx::Dtype dtype = arrayDtype(tensor.dtype);
    const std::uint64_t bytes = tensor.byteCount();
    // Leaves before the hook, the allocation and the read, as there is nothing to fetch.
    if (bytes == 0) return mx::zeros(tensor.shape, dtype);
    // Bytes lie inside the file (the header was validated against its size), so 2 × B fits.
    if (beforeAllocation) beforeAllocation(saturatingMultiply(bytes, 2));
    mx::Array result = mx::Array::empty(tensor.shape, dtype);
    // Offsets in the header count from the start of the data section: with that section at 1000
    // and a tensor at 256, the read starts at byte 1256.
    const std::uint64_t offset = header_.dataSectionStart + tensor.dataOffsets.first;
    const mx::PositionedReadResult read = mx::readFileAt(descriptor_, result.mutable_data(), bytes, offset, read_);
    ::posix_fadvise(descriptor_, static_cast<off_t>(offset), static_cast<off_t>(bytes), POSIX_FADV_DONTNEED);
    // Checked after the pages are dropped, so a truncated read leaves no cached pages wanted
    // either; the partly filled array goes away with the throw.
    if (read.bytesRead != bytes) {
        throw Qwen4ExpUncachedTensorReaderError::shortRead(file_, static_cast<std::int64_t>(bytes), static_cast<std::int64_t>(read.bytesRead));
    }
    return result;
}

}  // namespace korvel::brightarc
