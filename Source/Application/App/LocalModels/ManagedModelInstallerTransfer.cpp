// One file of an installation: its URL, its staging file, the ranged download and the
// verification of size and digest.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>

#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Cancellation.h"
#include "LocalModels/ManagedModelChunkedDownloader.h"
#include "LocalModels/ManagedModelInstallError.h"
#include "LocalModels/ManagedModelInstaller.h"
#include "LocalModels/ManagedModelPaths.h"
#include "LocalModels/ModelTransferRules.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {

// The percent sign is not in the set, so a "%" in a name becomes "%25" and is not taken for an
// existing escape. "?" and "#" are encoded too, as they would end the path, and so is every byte
// above 0x7F.
bool staysInPath(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '-': case '.': case '_': case '~':                                                   // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':  // sub-delims
    case ':': case '@': case '/':
        return true;
    default:
        return false;
    }
}

// Opens (creating when missing, emptying with `truncate`) the staging file without following a
// link, and closes it again.
void touchStagingFile(const fs::path& path, bool truncate) {
    // With O_NOFOLLOW a link at the file's own name makes the open fail instead of creating or
    // emptying its target. Without O_TRUNC an existing file keeps its bytes, which is what a
    // resume relies on.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) throw FileError("created", path, errno);
    ::close(fd);
}

// The staging file's size by lstat; none when it is not a regular file.
std::optional<std::int64_t> stagedSize(const fs::path& path) {
    // Failing to measure throws, while a non-regular file yields none, so transfer can tell the
    // two apart.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) throw FileError("measured", path, errno);
    if (!S_ISREG(status.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(status.st_size);
}

}  // namespace

std::string ManagedModelInstaller::percentEncodedPath(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(path.size());
    for (const char ch : path) {
        // Plain char may be signed; without the cast a byte such as 0xC3 would be negative and
        // index outside the digit table. As unsigned it splits into 12 and 3 and gives "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if (staysInPath(c)) {
            encoded.push_back(ch);
        } else {
            encoded.push_back('%');
            encoded.push_back(hex[c >> 4]);
            encoded.push_back(hex[c & 0x0f]);
        }
    }
    return encoded;
}

std::string ManagedModelInstaller::downloadURL(const CuratedModelFile& file, const CuratedModel& model, const std::string& revision) const {
    const std::string path = percentEncodedPath(file.path);
    if (options_.fixtureBaseURL) {
        std::string base = *options_.fixtureBaseURL;
        if (base.empty()) throw ManagedModelInstallError::invalidResponse();
        if (base.back() != '/') base.push_back('/');
        return base + percentEncodedPath(model.id) + "/" + path;
    }
    std::string base = options_.hubBaseURL;
    if (base.empty() || base.back() != '/') base.push_back('/');
    // The repository and revision come from the catalogue; either would change the URL's shape
    // (a query, a fragment, another host) if it held more than path characters.
    const std::string repository = percentEncodedPath(model.repository);
    // Encoding serves as the test here: text it leaves unchanged holds path characters only. A
    // repository may contain "/", but a revision may not, as it must fill exactly one segment. The
    // file path is encoded rather than refused, so "a b.bin" is requested as "a%20b.bin".
    if (repository != model.repository || percentEncodedPath(revision) != revision || revision.find('/') != std::string::npos ||
        model.repository.empty() || revision.empty()) {
        throw ManagedModelInstallError::invalidResponse();
    }
    return base + model.repository + "/resolve/" + revision + "/" + path + "?download=true";
}

Task<std::int64_t> ManagedModelInstaller::transfer(const CuratedModelFile& file, std::string url, fs::path staging,
                                                   std::int64_t completedBytes, double totalBytes, const InstallRequest& request) {
    const auto destination = ManagedModelPaths::joined(staging, file.path);
    if (!destination) throw ManagedModelInstallError::invalidResponse();
    createFolders(destination->parent_path(), 0755);
    // Creating the file first lets one measurement cover both cases: a fresh file simply has size
    // 0.
    touchStagingFile(*destination, false);

    const std::int64_t expected = file.sizeBytes;
    std::int64_t start = 0;
    const std::optional<std::int64_t> size = stagedSize(*destination);
    // With 1000 bytes expected, 400 staged bytes resume at 400, and 1000 skip the download and go
    // straight to verification. A file of 1200 bytes is emptied and fetched from 0.
    if (size && *size <= expected) {
        start = *size;
    } else if (size) {
        touchStagingFile(*destination, true);
    } else {
        // Not a regular file: the staging safety checks of the next start decide what happens.
        throw FileError("opened", *destination, ELOOP);
    }

    bool downloaded = false;
    std::int64_t finalBytes = start;
    if (start != expected) {
        downloaded = true;
        ManagedModelChunkedDownloader::Parameters p;
        p.configuration = options_.configuration;
        p.url = std::move(url);
        // At 0 no range start is set, so an empty file is requested whole.
        if (start >= 1) p.rangeStart = start;
        p.target = *destination;
        p.completedBytesBeforeFile = completedBytes;
        p.totalBytes = totalBytes;
        p.expectedFileBytes = expected;
        // The start offset is captured by value, so the response is judged against the offset that
        // was requested; the clock is read when the response is judged, not here.
        p.responseDisposition = [this, start, expected](const HTTPResponseHead& head) {
            return modelResponseDisposition(head, start, expected, now());
        };
        // A request without a progress callback gets an empty one, so the downloader always holds
        // something callable.
        p.progress = request.progress ? request.progress : [](double) {};
        p.progressExecutor = &main_;
        p.targetBytes = start;
        ManagedModelChunkedDownloader downloader(std::move(p));
        const std::stop_token stop = co_await currentStopToken();
        std::exception_ptr failure;
        try {
            finalBytes = (co_await downloader.run()).targetBytes;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Cancellation is tested before the error is classified. An error raised while a stop
            // is requested would otherwise surface as a network failure and hide the cancellation.
            if (stop.stop_requested()) throw CancellationError();
            try {
                std::rethrow_exception(failure);
            } catch (const ModelDownloadURLError& error) {
                // Only URL errors classed as recoverable are translated; other URL errors and
                // other exception types leave unchanged. Nothing here removes the staged file, so
                // the bytes already written stay for the caller to keep or discard.
                if (isRecoverableNetworkError(error.code())) throw ManagedModelInstallError::recoverableNetwork(error.description(), std::nullopt);
                throw;
            }
        }
    }

    co_await reportStage(request, LocalModelInstallStage::verifying(file.path));
    // The cheap length test comes before the hash, so a short download fails without the whole
    // file being read.
    if (downloaded && finalBytes != expected) throw ManagedModelInstallError::sizeMismatch(file.path);
    // The digest covers the file from its first byte, including bytes kept from an earlier run, so
    // a file that needed no download is still verified. The comparison is exact, so the
    // catalogue's digest must be in lower-case hex.
    const std::string digest = co_await hashExistingFile(staging, fs::path(file.path));
    if (digest != file.sha256) throw ManagedModelInstallError::hashMismatch(file.path);
    // Reached only after the digest matched, so the caller counts a file as done only once it has
    // been verified and synced.
    syncFile(*destination);
    co_return expected;
}

}  // namespace korvel
