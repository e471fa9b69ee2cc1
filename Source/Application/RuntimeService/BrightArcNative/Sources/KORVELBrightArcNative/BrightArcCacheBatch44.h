#pragma once

// Joins the caches of one layer, one per request, into a single batch cache before the layer runs
// several requests in one pass, and splits the batch back into the requests' caches afterwards.
// Batching never pads: the requests must hold the same number of tokens. Stateless; one pass at a
// time uses the caches it is given.

#include <memory>
#include <vector>

#include "KORVELModels/KVCache.h"
#include "KORVELPlatform/Error.h"

namespace korvel::brightarc {

class BrightArcCacheBatchError44 final : public Error {
public:
    // incompatible: the caches cannot be joined or split; alias: no cache, more than 16, or one twice.
    enum class Case { incompatible, alias };

    explicit BrightArcCacheBatchError44(Case kind) : case_(kind) {}
    std::string description() const override;
    Case kind() const { return case_; }
    friend bool operator==(const BrightArcCacheBatchError44& a, const BrightArcCacheBatchError44& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

struct BrightArcCacheBatch44 {
    static constexpr std::size_t maximumCaches = 16;

    // One cache holding every request's state, batch row r being cache r: the cache itself for
    // one, else a new cache of the same kind (sparse-attention caches with one offset, or array
    // caches with one slot count) whose state arrays are the requests' joined along their batch
    // axis (axis 1 for three-axis indexer positions, else 0). Fresh caches give an empty batch
    // cache. Throws BrightArcCacheBatchError44 before anything changes.
    static std::shared_ptr<models::KVCache> gather(const std::vector<std::shared_ptr<models::KVCache>>& caches);

    // Writes row i of the batch cache's state into cache i, each slice copied so that no request
    // keeps the batch arrays alive. Nothing to do for one cache. Throws `incompatible` when an
    // array's batch size is not the number of caches (caches written before it keep their rows).
    static void scatter(const models::KVCache& batch, const std::vector<std::shared_ptr<models::KVCache>>& caches);
};

}  // namespace korvel::brightarc
