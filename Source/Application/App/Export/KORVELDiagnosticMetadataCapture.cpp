/*
 * Collects the values that describe the running application and its system for a diagnostic
 * bundle. Each source that can be missing has a fallback, so the record is filled in even when the
 * system calls or the bundle information give nothing.
 */
#include <sys/utsname.h>

#include <fstream>
#include <string>

#include "Export/KORVELDiagnosticRecords.h"
#include "KORVELCore/Foundation/DateMilliseconds.h"
#include "KORVELCore/Memory/LocalMemoryRecords.h"
#include "KORVELCore/Runtime/RuntimeContract.h"
#include "KORVELCore/Stores/CoreDataSessionRepository.h"

namespace korvel {

namespace {

// These two versions are literals kept here, whereas the protocol, store model and memory policy
// versions are taken from the code that defines them.
constexpr std::int64_t currentSessionSchemaVersion = 11;
constexpr std::int64_t currentSchedulerPolicyVersion = 1;

// PRETTY_NAME of the system's os-release file, its quotes removed; empty when there is none.
std::string prettySystemName() {
    // A file that cannot be opened makes the first getline fail, which leads to the empty result.
    std::ifstream file("/etc/os-release");
    std::string line;
    while (std::getline(file, line)) {
        constexpr std::string_view key = "PRETTY_NAME=";
        if (!line.starts_with(key)) continue;
        std::string value = line.substr(key.size());
        // Quotes go only as a matching pair, so "Debian" in either quote style becomes Debian. The
        // length test keeps a lone quote from being taken for both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    }
    return {};
}

}  // namespace

KORVELDiagnosticMetadata KORVELDiagnosticMetadata::current(Date generatedAt, const KORVELBundleInfo& bundle) {
    struct utsname system {};
    // uname also fills in the host name; only the release and machine fields are used below.
    const bool named = ::uname(&system) == 0;
    std::string systemName = prettySystemName();
    if (systemName.empty()) systemName = "Linux";

    KORVELDiagnosticMetadata metadata;
    metadata.applicationName = bundle.text(KORVELBundleInfo::displayNameKey).value_or("KORVEL Tessary");
    metadata.applicationVersion = bundle.text(KORVELBundleInfo::versionKey).value_or("UNKNOWN");
    metadata.applicationBuild = bundle.text(KORVELBundleInfo::buildKey).value_or("UNKNOWN");
    // With no os-release name and a kernel release of 6.1.0 the text reads "Linux; Linux 6.1.0".
    metadata.operatingSystemVersion = systemName + "; Linux " + (named ? system.release : "UNKNOWN");
    metadata.architecture = named ? system.machine : "UNKNOWN";
    metadata.runtimeProtocolVersion = RuntimeContract::protocolVersion;
    metadata.sessionModelVersion = std::string(CoreDataSessionRepository::modelVersion);
    metadata.sessionSchemaVersion = currentSessionSchemaVersion;
    metadata.memoryPolicyVersion = LocalMemoryAdmissionRecord::currentPolicyVersion;
    metadata.schedulerPolicyVersion = currentSchedulerPolicyVersion;
    metadata.generatedAtUTC = iso8601WithMilliseconds(generatedAt);
    metadata.privacyBoundary = KORVELDiagnosticBundleNames::privacyBoundary;
    return metadata;
}

}  // namespace korvel
