/*
 * Ties an installed model folder to an expected identity and reads the context window from its
 * configuration. The two jobs treat failure differently: a bad installation record throws an
 * EngineError, whereas an unreadable or malformed config.json only yields an empty optional.
 * Context lookup runs from bytes to a parsed object to a checked number, and each stage passes an
 * empty result on to the next.
 */
#include "KORVELRuntimeEngine/InstalledModelDirectory.h"

#include <cmath>
#include <limits>

#include "KORVELCore/Stores/KORVELStoragePaths.h"
#include "KORVELModels/ModelFiles.h"
#include "KORVELRuntimeEngine/EngineError.h"

namespace korvel::runtime::InstalledModelDirectory {

namespace {

constexpr const char* installationRecordName = "KORVELInstallation.json";

EngineError invalidRecord() { return EngineError(EngineError::Case::installationRecordInvalid); }

// The returned reference points into `record`, so the record must outlive it and stay unchanged
// while the text is in use.
const std::string& requiredText(const JSON& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string()) throw invalidRecord();
    return found->get_ref<const std::string&>();
}

}  // namespace

std::filesystem::path validatedModelDirectory(const std::string& modelID, const std::string& repository,
                                              const std::string& revision) {
    const std::filesystem::path directory = KORVELStoragePaths::modelsRoot() / modelID;
    std::optional<std::string> bytes;
    try {
        bytes = models::readModelFile(directory, installationRecordName, maximumInstallationRecordBytes);
    } catch (const Error&) {
        throw invalidRecord();
    }
    // An empty result means the file is absent, while a failed or oversized read arrives as an
    // Error above; this keeps the two error cases apart.
    if (!bytes) throw EngineError(EngineError::Case::installationRecordMissing);

    JSON record;
    try {
        record = readJSON(*bytes);
    } catch (const JSONReaderError&) {
        throw invalidRecord();
    }
    if (!record.is_object()) throw invalidRecord();
    const auto schemaVersion = record.find("schemaVersion");
    // The stored number must be of integer type, so a version held as floating point is refused
    // even if it equals 1.
    if (schemaVersion == record.end() || !schemaVersion->is_number_integer()) throw invalidRecord();
    const std::string& recordedModelID = requiredText(record, "modelID");
    const std::string& recordedRepository = requiredText(record, "repository");
    const std::string& recordedRevision = requiredText(record, "revision");

    if (*schemaVersion != 1 || recordedModelID != modelID || recordedRepository != repository) throw invalidRecord();
    // Compared last, so a revision mismatch is reported only once schema, model and repository
    // have all matched.
    if (recordedRevision != revision) throw EngineError(EngineError::Case::revisionMismatch);
    return directory;
}

std::optional<std::string> configurationBytes(const std::filesystem::path& directory) {
    try {
        return models::readModelFile(directory, "config.json", maximumConfigurationBytes);
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::optional<JSON> configurationRoot(const std::filesystem::path& directory) {
    const std::optional<std::string> bytes = configurationBytes(directory);
    if (!bytes) return std::nullopt;
    try {
        JSON root = readJSON(*bytes);
        if (!root.is_object()) return std::nullopt;
        return root;
    } catch (const JSONReaderError&) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> contextWindowTokens(const std::filesystem::path& directory) {
    const std::optional<JSON> root = configurationRoot(directory);
    if (!root) return std::nullopt;
    const auto member = [](const JSON& object, const char* key) -> const JSON* {
        const auto found = object.find(key);
        return found == object.end() ? nullptr : &*found;
    };
    // An unusable value falls through just as an absent one does: a top-level 0 with 32768 under
    // text_config gives 32768.
    if (const auto tokens = positiveInteger(member(*root, "max_position_embeddings"))) return tokens;
    const JSON* text = member(*root, "text_config");
    if (text && text->is_object()) return positiveInteger(member(*text, "max_position_embeddings"));
    return std::nullopt;
}

std::optional<std::int64_t> positiveInteger(const JSON* value) {
    if (!value) return std::nullopt;
    // Tested before the general integer case, which is also true of unsigned values; reading 2^63
    // there as a signed number would lose its real value.
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number == 0 || number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value->is_number_integer()) {
        const auto number = value->get<std::int64_t>();
        return number > 0 ? std::optional(number) : std::nullopt;
    }
    if (value->is_number_float()) {
        // Truncation comes before the range test, so 4096.9 gives 4096 and 0.9 gives nothing. The
        // negated comparison below also turns away NaN, which fails every ordering test.
        const double truncated = std::trunc(value->get<double>());
        // 2^63 and above do not fit; the comparison is exact because 2^63 is a double.
        if (!(truncated >= 1.0) || truncated >= 9223372036854775808.0) return std::nullopt;
        return static_cast<std::int64_t>(truncated);
    }
    return std::nullopt;
}

}  // namespace korvel::runtime::InstalledModelDirectory
