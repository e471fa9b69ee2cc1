#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "KORVELPlatform/Async/Executor.h"
#include "KORVELPlatform/Async/Task.h"
#include "LocalModels/ModelDownloadConfiguration.h"
#include "LocalModels/ModelResponseDisposition.h"
#include "KORVELNetworking/HTTPResponseHead.h"

namespace korvel {

// Downloads one model file into its staging file, appending to the bytes already there when the
// server honours the range. The body goes straight from the network to the file chunk by chunk,
// so memory stays flat whatever the file's size; the declared size is enforced while bytes
// arrive; overall progress reaches the progress executor at most once a second.
//
// One downloader serves one `run()`. The transfer runs on a thread of its own that `run()` starts
// and joins before it resolves. The downloader and the progress executor must outlive `run()`;
// the executor also receives the reports posted just before the end.
class ManagedModelChunkedDownloader final {
public:
    using ResponseDisposition = std::function<ModelResponseDisposition(const HTTPResponseHead&)>;
    using Progress = std::function<void(double)>;

    struct Parameters {
        ModelDownloadConfiguration configuration;
        std::string url;
        // Sent as "Range: bytes=N-" when present.
        std::optional<std::int64_t> rangeStart;
        std::filesystem::path target;
        std::int64_t completedBytesBeforeFile = 0;  // declared bytes of the model's earlier files
        double totalBytes = 0;                      // declared bytes of the whole model
        std::int64_t expectedFileBytes = 0;         // declared size of this file
        // Judges the final response head before any of its body is written; any thread.
        ResponseDisposition responseDisposition;
        // Receives the overall fraction (at most 0.999) as a job of `progressExecutor`, whose
        // clock also spaces the reports.
        Progress progress;
        Executor* progressExecutor = nullptr;
        std::int64_t targetBytes = 0;  // bytes already in the target file
    };

    struct Result {
        HTTPResponseHead response;  // the accepted head
        std::int64_t targetBytes = 0;  // the target file's size at the end
    };

    explicit ManagedModelChunkedDownloader(Parameters parameters);

    // Transfers the file. Throws `CancellationError` when the calling task is cancelled before or
    // during the transfer (never waiting for a time-out), `ManagedModelInstallError` for a refused
    // head (`invalidResponse` or the classifier's error) and for bytes beyond the declared size
    // (`sizeMismatch` with the file name; nothing of the overflowing chunk is written),
    // `FileError` when the target cannot be opened (a symbolic link included), positioned,
    // truncated or written, and `ModelDownloadURLError` for a failure below HTTP. Bytes written
    // before a failure stay. A body that ends before the declared size, whether cut short of its
    // length or close-delimited and ended early, is `networkConnectionLost`; a head line longer
    // than libcurl allows is `invalidResponse`, as a head over the bound is.
    Task<Result> run();

private:
    struct Transfer;
    Parameters parameters_;
};

}  // namespace korvel
