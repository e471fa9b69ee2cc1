/*
 * Reads the pixel bounds from a preprocessor JSON file and rejects a file whose other settings
 * differ from the fixed ones. `load` and `loadVideo` differ only in the file name; both go through
 * `loadFile`, which reads a bounded number of bytes, parses them and hands the result to `decode`.
 * Every failed check there ends in `invalid`, so a returned value has passed them all.
 */
#include "KORVELBrightArcNative/BrightArcImageConfiguration44.h"

#include <cmath>
#include <optional>

#include "KORVELBrightArcNative/BrightArcVisionError44.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/RegularFile.h"

namespace korvel::brightarc {

namespace {

[[noreturn]] void invalid() { throw BrightArcVisionError44(BrightArcVisionError44::Case::invalidConfiguration); }

// A JSON number with no fractional part that fits a signed 64-bit integer (16.0 counts as 16).
std::optional<std::int64_t> wholeNumber(const JSON& value) {
    if (value.is_number_integer()) {
        // Unsigned values count as integers too, so 2^63 and above are turned away before the
        // conversion could make them negative.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The bounds are -2^63, which fits, and 2^63, which does not, hence `>=` and `<`. Casting
        // a double outside them would be undefined. 16.5 fails the `trunc` test.
        if (std::isfinite(number) && std::trunc(number) == number && number >= -9.2233720368547758e18 && number < 9.2233720368547758e18) {
            return static_cast<std::int64_t>(number);
        }
    }
    return std::nullopt;
}

void requireWholeNumber(const JSON& object, const char* key, std::int64_t expected) {
    const auto found = object.find(key);
    if (found == object.end()) invalid();
    const std::optional<std::int64_t> value = wholeNumber(*found);
    if (!value || *value != expected) invalid();
}

void requireHalves(const JSON& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array() || found->size() != 3) invalid();
    for (const JSON& element : *found) {
        // 0.5 has an exact binary form, so the comparison needs no tolerance.
        if (!element.is_number() || element.get<double>() != 0.5) invalid();
    }
}

// The processor configurations are small JSON files.
constexpr std::uint64_t maximumFileBytes = 16ull << 20;

BrightArcImageConfiguration44 loadFile(const std::filesystem::path& file) {
    std::string bytes;
    try {
        bytes = readBoundedRegularFile(file, maximumFileBytes);
    } catch (const RegularFileError& error) {
        // Rethrown as a FileError so that the error names the file and keeps the system's error
        // number.
        throw FileError("read", file, error.errorNumber());
    }
    return BrightArcImageConfiguration44::decode(readJSON(bytes));
}

}  // namespace

BrightArcImageConfiguration44 BrightArcImageConfiguration44::decode(const JSON& json) {
    if (!json.is_object()) invalid();
    const auto size = json.find("size");
    if (size == json.end() || !size->is_object()) invalid();
    // Every member of "size" is checked, not just the two used, so an extra text member rejects
    // the file. The two dereferences below rely on this.
    for (const JSON& member : *size) {
        if (!wholeNumber(member)) invalid();
    }
    const auto shortest = size->find("shortest_edge");
    const auto longest = size->find("longest_edge");
    if (shortest == size->end() || longest == size->end()) invalid();
    const std::int64_t minimum = *wholeNumber(*shortest);
    const std::int64_t maximum = *wholeNumber(*longest);
    if (minimum < 1 || maximum < minimum) invalid();
    requireWholeNumber(json, "patch_size", 16);
    requireWholeNumber(json, "merge_size", 2);
    requireWholeNumber(json, "temporal_patch_size", 2);
    requireHalves(json, "image_mean");
    requireHalves(json, "image_std");
    return {minimum, maximum, 16, 2, 2};
}

BrightArcImageConfiguration44 BrightArcImageConfiguration44::load(const std::filesystem::path& directory) {
    return loadFile(directory / "preprocessor_config.json");
}

BrightArcImageConfiguration44 BrightArcImageConfiguration44::loadVideo(const std::filesystem::path& directory) {
    return loadFile(directory / "video_preprocessor_config.json");
}

}  // namespace korvel::brightarc
