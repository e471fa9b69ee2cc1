// What a Client connection's provider offers: the model list, and capability discovery over the
// list, up to four model detail documents and the connection's optional metadata document. Every
// request is a GET of metadata made one after another with the call's one privacy permit; no
// inference request is ever sent.
#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/Cancellation.h"
#include "Providers/CurlProviderHTTPClient.h"
#include "Providers/PrivateModeError.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderURLError.h"

namespace korvel {

namespace {

constexpr std::int64_t listLimit = 2'097'152;
constexpr std::int64_t documentLimit = 262'144;
// Bounds three things: the provider's list, the union of that list with the connection's own
// models, and the entries accepted from a metadata document.
constexpr std::size_t maximumListedModels = 2000;
constexpr std::size_t maximumModelIDBytes = 512;
constexpr std::int64_t longestListSeconds = 8;
constexpr auto documentTimeout = std::chrono::seconds(3);
constexpr int detailRequestLimit = 4;

// The IDs of a model list, in list order, with each element; throws invalidResponse for a list
// of the wrong shape, too long, or with an element lacking a usable "id".
std::vector<std::pair<std::string, const JSON*>> listedModels(const JSON& root) {
    // The returned pointers refer into `root`, so a caller that reads the elements must keep that
    // tree alive and unchanged.
    if (!root.is_object()) throw ProviderClientError::invalidResponse();
    const auto data = root.find("data");
    if (data == root.end() || !data->is_array() || data->size() > maximumListedModels) throw ProviderClientError::invalidResponse();
    std::vector<std::pair<std::string, const JSON*>> listed;
    listed.reserve(data->size());
    for (const JSON& element : *data) {
        if (!element.is_object()) throw ProviderClientError::invalidResponse();
        const auto id = element.find("id");
        if (id == element.end() || !id->is_string()) throw ProviderClientError::invalidResponse();
        const std::string& text = id->get_ref<const std::string&>();
        // The length counts UTF-8 bytes, not characters; 512 bytes are still accepted.
        if (text.empty() || text.size() > maximumModelIDBytes) throw ProviderClientError::invalidResponse();
        listed.emplace_back(text, &element);
    }
    return listed;
}

bool holdsControlCharacter(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        // `decodeNext` moves `offset` on by one code point, so the test sees whole characters. A
        // tab counts as a control character and a zero-width joiner (U+200D) as a format
        // character.
        const int category = unicode::generalCategory(unicode::decodeNext(text, offset));
        if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) return true;
    }
    return false;
}

// Sorted by the UTF-8 bytes of their NFC forms (scalar order); canonically equivalent IDs
// collapse into the first of them.
std::vector<std::string> sortedDistinct(const std::vector<std::string>& ids) {
    std::vector<std::pair<std::string, std::string>> keyed;
    std::set<std::string> seen;
    for (const std::string& id : ids) {
        std::string key = unicode::nfc(id);
        // An "é" written as one code point and one written as "e" plus a combining accent share a
        // key, so only the first spelling is kept, in its original form. The key is used for
        // comparing and sorting and is never returned.
        if (!seen.insert(key).second) continue;
        keyed.emplace_back(std::move(key), id);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> sorted;
    sorted.reserve(keyed.size());
    for (auto& [key, id] : keyed) sorted.push_back(std::move(id));
    return sorted;
}

// Token limits alone are enough to count a model as declared in the summary.
bool isDeclared(const ProviderCapabilities& record) {
    return !record.declarations.empty() || record.contextTokens || record.outputTokens;
}

// `checked` counts detail requests only, while the other two also take a failed metadata document.
// Their sum can therefore exceed `checked`: four failed details and a failed metadata document
// give 4 checked and 5 failed.
struct Counters {
    int checked = 0;
    int unavailable = 0;
    int failed = 0;
};

// A detail or metadata attempt that failed: Private Mode and cancellation end the call, the
// rest is counted.
void classify(const std::exception_ptr& failure, const std::stop_token& token, Counters& counters) {
    try {
        std::rethrow_exception(failure);
    } catch (const PrivateModeError&) {
        throw;
    } catch (const CancellationError&) {
        throw;
    } catch (const ProviderURLError& error) {
        // A transfer reported as cancelled ends the call even if the caller's token is not
        // stopped; other transport errors, a time-out among them, are counted as failed.
        if (token.stop_requested() || error.code() == ProviderURLError::Code::cancelled) throw CancellationError();
        ++counters.failed;
    } catch (const ProviderClientError& error) {
        if (token.stop_requested()) throw CancellationError();
        const bool unavailable = error.kind() == ProviderClientError::Case::http &&
                                 (error.status() == 404 || error.status() == 405 || error.status() == 501);
        ++(unavailable ? counters.unavailable : counters.failed);
    } catch (...) {
        // Errors of other types, such as a body that is not JSON, land here. The token is looked
        // at first so that a cancelled call does not go on to its next request.
        if (token.stop_requested()) throw CancellationError();
        ++counters.failed;
    }
}

std::string summaryOf(int declared, std::size_t total, const Counters& counters, std::size_t remaining) {
    std::string sentence = "Capability metadata: " + std::to_string(declared) + " of " + std::to_string(total) + " models have declarations. " +
                           std::to_string(counters.checked) + " detail endpoints checked; " + std::to_string(counters.unavailable) +
                           " unavailable, " + std::to_string(counters.failed) + " failed or unreadable";
    if (remaining > 0) {
        sentence += "; " + std::to_string(remaining) + " remaining unknown models were not individually queried (four-detail limit)";
    }
    return sentence + ". Missing information remains unknown. No inference request was sent.";
}

}  // namespace

ProviderPrivacyPermit CurlProviderHTTPClient::checkedPermit(const std::optional<ProviderPrivacyPermit>& permit) const {
    // The permit is fixed once and then passed to each request of the call, so later requests do
    // not pick up a newer one from the gate.
    const ProviderPrivacyPermit taken = permit ? *permit : gate_->currentPermit();
    gate_->check(taken);
    return taken;
}

Task<std::vector<std::string>> CurlProviderHTTPClient::discover(ProviderConnection connection, std::optional<std::string> credential,
                                                               std::optional<ProviderPrivacyPermit> privacyPermit) {
    const ProviderPrivacyPermit permit = checkedPermit(privacyPermit);
    ProviderByteRequest list = request(connection, credential, "models", std::nullopt, 0);
    const std::string body = co_await data(std::move(list), listLimit, permit);
    std::vector<std::string> ids;
    // The parsed tree is a temporary here, so only the IDs, which are copies, may be used; reading
    // `element` would first require keeping the tree in a variable.
    for (auto& [id, element] : listedModels(readJSON(body))) ids.push_back(std::move(id));
    co_return sortedDistinct(ids);
}

Task<ProviderDiscoveryResult> CurlProviderHTTPClient::discoverCapabilities(ProviderConnection connection, std::optional<std::string> credential,
                                                                          std::vector<std::string> preferredModelIDs, bool includeDetails,
                                                                          std::optional<ProviderPrivacyPermit> privacyPermit) {
    const std::stop_token token = co_await currentStopToken();
    const ProviderPrivacyPermit permit = checkedPermit(privacyPermit);

    ProviderByteRequest list = request(connection, credential, "models", std::nullopt, 0);
    // Only ever shortens: a connection time-out of 30 s becomes 8 s, one of 5 s stays.
    list.timeout = std::min<std::chrono::milliseconds>(list.timeout, std::chrono::seconds(longestListSeconds));
    const std::string body = co_await data(std::move(list), listLimit, permit);
    // Kept in a named variable because `listed` points into it until the records have been filled
    // below.
    const JSON root = readJSON(body);
    const auto listed = listedModels(root);

    std::vector<std::string> listedIDs;
    std::set<std::string> canonicalListed;
    for (const auto& [id, element] : listed) {
        // Unlike `discover`, which collapses equivalent IDs, this refuses the whole list when two
        // IDs share an NFC form.
        if (holdsControlCharacter(id) || !canonicalListed.insert(unicode::nfc(id)).second) throw ProviderClientError::invalidResponse();
        listedIDs.push_back(id);
    }
    // The connection's own models go in first, so where a listed ID is canonically equivalent, the
    // connection's spelling is the one `sortedDistinct` keeps.
    std::vector<std::string> everyID;
    for (const ProviderModelChoice& choice : connection.models) everyID.push_back(choice.id);
    everyID.insert(everyID.end(), listedIDs.begin(), listedIDs.end());
    const std::vector<std::string> united = sortedDistinct(everyID);
    // Each source can be within bounds and the union still too large: 1,500 configured models and
    // 600 different listed ones make 2,100 and throw.
    if (united.size() > maximumListedModels) throw ProviderClientError::limit();

    const std::string binding = ProviderCapabilities::bindingFor(connection);
    // Read once, so all records of this discovery carry the same time.
    const Date checkedAt = now_();
    std::map<std::string, ProviderCapabilities> records;
    for (const std::string& id : united) records.emplace(id, ProviderCapabilities::fresh(id, checkedAt, binding));
    for (const auto& [id, element] : listed) {
        const auto found = records.find(id);
        if (found != records.end()) found->second.absorb(*element, "GET models");
    }

    Counters counters;
    std::set<std::string> visited;
    if (includeDetails) {
        std::vector<std::string> candidates;
        for (const std::string& id : preferredModelIDs) {
            // Preferred IDs without a record are dropped, which is what lets `records.at(id)`
            // below succeed for each candidate.
            if (records.contains(id)) candidates.push_back(id);
        }
        candidates.insert(candidates.end(), united.begin(), united.end());
        for (const std::string& id : candidates) {
            // Tested before the ID is marked as visited, so models left over when the budget runs
            // out can be counted as remaining. The preferred IDs appear again in `united`, and
            // `visited` skips the repeats.
            if (counters.checked >= detailRequestLimit) break;
            if (!visited.insert(id).second) continue;
            ProviderCapabilities& record = records.at(id);
            // A model whose image support the list already settled costs no request, but it stays
            // in `visited` and so is not counted as remaining.
            if (record.state(ProviderCapabilities::Feature::images) != ProviderCapabilities::State::unknown) continue;
            checkCancellation(token);
            const auto component = ProviderCapabilities::modelPathComponent(id);
            if (!component) continue;
            // Counted before the attempt, so a failed request uses up one of the four as well. An
            // ID that yields no path component was skipped above without being counted.
            ++counters.checked;
            std::exception_ptr failure;
            try {
                ProviderByteRequest detail = request(connection, credential, "models/" + *component, std::nullopt, 0);
                detail.timeout = documentTimeout;
                const JSON document = readJSON(co_await data(std::move(detail), documentLimit, permit));
                const auto named = document.is_object() ? document.find("id") : document.end();
                // The document must name the very ID that was asked for, byte for byte; otherwise
                // another model's capabilities would be absorbed into this record. A mismatch is
                // counted as failed.
                if (!document.is_object() || named == document.end() || !named->is_string() || named->get_ref<const std::string&>() != id) {
                    throw ProviderClientError::invalidResponse();
                }
                record.absorb(document, "GET models/{id}");
            } catch (...) {
                failure = std::current_exception();
            }
            // Returns for a counted failure, so the loop goes on to the next model; for Private
            // Mode or cancellation it throws out of the whole call.
            if (failure) classify(failure, token, counters);
        }
    }

    const std::string path = connection.capabilityMetadataPath.value_or("");
    if (includeDetails && !path.empty()) {
        std::exception_ptr failure;
        try {
            ProviderByteRequest metadata = request(connection, credential, path, std::nullopt, 0);
            metadata.timeout = documentTimeout;
            const JSON document = readJSON(co_await data(std::move(metadata), documentLimit, permit));
            if (!document.is_object()) throw ProviderClientError::invalidResponse();
            // By default the document is treated as one entry about one model. A "models" array
            // replaces it only if it is within the size bound and holds nothing but objects;
            // otherwise the document itself stays the entry. An empty array qualifies and leaves
            // nothing to absorb.
            std::vector<const JSON*> entries{&document};
            const auto models = document.find("models");
            if (models != document.end() && models->is_array() && models->size() <= maximumListedModels &&
                std::all_of(models->begin(), models->end(), [](const JSON& entry) { return entry.is_object(); })) {
                entries.clear();
                for (const JSON& entry : *models) entries.push_back(&entry);
            }
            for (const JSON* entry : entries) {
                auto named = entry->find("id");
                // "model" is consulted only when "id" is absent; an "id" that is not a string
                // makes the entry be skipped.
                if (named == entry->end()) named = entry->find("model");
                if (named == entry->end() || !named->is_string()) continue;
                const auto found = records.find(named->get<std::string>());
                // Entries only add to existing records; a model that is neither configured nor
                // listed gets none. A later entry for the same model is absorbed into the same
                // record.
                if (found != records.end()) found->second.absorb(*entry, "GET " + path);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) classify(failure, token, counters);
    }

    int declared = 0;
    std::size_t remaining = 0;
    for (const auto& [id, record] : records) {
        if (isDeclared(record)) {
            // Counted after all sources were absorbed. An undeclared model counts as remaining
            // only if the detail loop never reached it: with ten undeclared models of unknown
            // image support and four fruitless queries, 6 remain. Without `includeDetails` nothing
            // was visited, so each undeclared model counts.
            ++declared;
        } else if (!visited.contains(id)) {
            ++remaining;
        }
    }
    ProviderDiscoveryResult result;
    // Holds only what the provider listed, whereas `capabilities` also has records for configured
    // models missing from the list.
    result.modelIDs = sortedDistinct(listedIDs);
    result.summary = summaryOf(declared, united.size(), counters, remaining);
    result.capabilities = std::move(records);
    co_return result;
}

}  // namespace korvel
