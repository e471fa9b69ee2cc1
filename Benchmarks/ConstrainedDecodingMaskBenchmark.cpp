// The constrained decoder's mask step on two vocabularies of 248,320 ids, with the live resource
// guard: per measured state the allowed count beside brute force, the cached step (warm), a step
// whose mask cache is empty but whose grammar transitions are known (cold), and a step of a fresh
// grammar (first); then twenty documents of about 2,000 tokens replayed through fresh decoders.
// Goal: warm and cold at most 100 µs in every state, replay mean at most 100 µs. A computed mask
// asks the guard at least once, so one guard call, measured first, is the floor of every cold step.
//
// Usage: ConstrainedDecodingMaskBenchmark [qwen3-tokenizer-folder]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "KORVELBrightArcFixtures/ConstrainedDecodingFixtures.h"
#include "KORVELBrightArcNative/KORVELFlashConstrainedDecoder.h"
#include "KORVELBrightArcNative/KORVELFlashResourceGuard.h"
#include "KORVELModelFixtures/ModelFixtures.h"

namespace {

using namespace korvel;
using namespace korvel::brightarc;
namespace fx = korvel::brightarc::fixtures;
using Clock = std::chrono::steady_clock;
using Decoder = KORVELFlashConstrainedDecoder;

double since(Clock::time_point start) { return std::chrono::duration<double, std::micro>(Clock::now() - start).count(); }

// Takes the samples by value, so sorting leaves the caller's vector in its original order. The
// vector must not be empty. The callers here pass 5, 21 or 101 samples, odd counts, so index size
// / 2 (2, 10 or 50) is the true middle one.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Builds a new decoder standing just after the measured prefix, with the live guard as its
// allocation hook. Callers do this before starting the clock, so neither the construction nor the
// walk over the prefix is part of a timing.
Decoder decoderAt(const std::shared_ptr<const KORVELFlashVocabulary>& vocabulary, const KORVELFlashJSONGrammar& grammar,
                  const fx::MeasuredState& measured) {
    Decoder::Start start;
    start.thinking = measured.thinking;
    start.thinkingSuffix = measured.thinkingSuffix;
    start.state = fx::stateAfter(grammar, measured.prefix);
    return Decoder(vocabulary, grammar, start, KORVELFlashResourceGuard::allocationHook({}));
}

void measureStates(const char* name, const std::shared_ptr<const KORVELFlashVocabulary>& vocabulary) {
    // One grammar per kind, kept for the whole function: transitions learnt for one measured state
    // stay known for later states of that kind.
    std::vector<std::pair<fx::GrammarKind, KORVELFlashJSONGrammar>> grammars;
    for (const auto kind : {fx::GrammarKind::generic, fx::GrammarKind::schema, fx::GrammarKind::envelope}) {
        grammars.emplace_back(kind, fx::makeGrammar(kind));
    }
    for (const auto& measured : fx::measuredStates()) {
        // The result of the search is dereferenced directly, so a measured state has to use one of
        // the three kinds built above.
        const auto& grammar =
            std::find_if(grammars.begin(), grammars.end(), [&](const auto& g) { return g.first == measured.grammar; })->second;

        std::vector<double> first;
        // The first step needs a grammar that has learnt nothing, so each round makes its own
        // instead of taking the shared one.
        for (int i = 0; i < 5; ++i) {
            const KORVELFlashJSONGrammar fresh = fx::makeGrammar(measured.grammar);
            auto decoder = decoderAt(vocabulary, fresh, measured);
            const auto start = Clock::now();
            decoder.allowedTokenMask();
            first.push_back(since(start));
        }

        auto decoder = decoderAt(vocabulary, grammar, measured);
        // This untimed call must come before both loops below: it also leaves the mask in this
        // decoder's cache, which the warm loop reads, and its result is what the brute-force list
        // is compared with.
        const auto mask = decoder.allowedTokenMask();  // learns the transitions
        std::vector<double> cold;
        // A new decoder each round starts with no cached mask, while the shared grammar keeps what
        // it has learnt. Reusing one decoder would time the warm path from the second round on.
        for (int i = 0; i < 21; ++i) {
            auto empty = decoderAt(vocabulary, grammar, measured);
            const auto start = Clock::now();
            empty.allowedTokenMask();
            cold.push_back(since(start));
        }
        std::vector<double> warm;
        // No token is observed between these calls, so the decoder stays in the same state and the
        // cached mask still applies.
        for (int i = 0; i < 21; ++i) {
            const auto start = Clock::now();
            decoder.allowedTokenMask();
            warm.push_back(since(start));
        }
        const auto brute = fx::bruteForceAllowed(*vocabulary, grammar, *fx::stateAfter(grammar, measured.prefix),
                                                 measured.thinking, measured.thinkingSuffix);
        std::printf("state=%s vocabulary=%s allowed=%zu brute=%zu warm_us=%.2f cold_us=%.1f first_us=%.1f\n",
                    measured.label.c_str(), name, mask->count(), brute.size(), median(warm), median(cold), median(first));
        // Compares the full id lists, because equal counts could hide different ids. A mismatch is
        // only printed; the exit code stays 0.
        if (mask->ids() != brute) std::printf("MISMATCH %s %s\n", measured.label.c_str(), name);
    }
}

void replay(const char* name, const std::shared_ptr<const KORVELFlashVocabulary>& vocabulary,
            const std::function<std::vector<std::int32_t>(const std::string&)>& tokenize) {
    const KORVELFlashJSONGrammar grammar = fx::makeGrammar(fx::GrammarKind::generic);
    std::mt19937_64 random(77);
    const std::string sample = fx::randomDocument(fx::GrammarKind::generic, random, 20000);
    // Scales the document length to the vocabulary. If 20,000 bytes became 5,000 tokens, the ratio
    // would be 4 and each document below would be requested at 8,000 bytes. The lower bound of 1
    // avoids a division by zero when the sample gives no tokens.
    const double bytesPerToken = static_cast<double>(sample.size()) / static_cast<double>(std::max<std::size_t>(1, tokenize(sample).size()));
    std::vector<double> steps;
    for (int document = 0; document < 20; ++document) {
        const std::string text = fx::randomDocument(fx::GrammarKind::generic, random, static_cast<std::size_t>(2000 * bytesPerToken));
        const auto tokens = tokenize(text);
        // Mask caches start empty for each document, but the grammar is shared, so transitions
        // learnt in earlier documents carry over and the first documents pay for most of the
        // learning.
        Decoder decoder(vocabulary, grammar, {}, KORVELFlashResourceGuard::allocationHook({}));
        try {
            for (const std::int32_t token : tokens) {
                const auto start = Clock::now();
                const auto mask = decoder.allowedTokenMask();
                // The documents are generated for this same grammar, so each of their tokens
                // should be allowed. The check runs inside the timed step, as does observe, which
                // moves the decoder on to the next state.
                if (!mask->contains(token)) std::printf("MISMATCH replay %s: token %d not allowed\n", name, token);
                decoder.observe(token);
                steps.push_back(since(start));
            }
        } catch (const std::exception& error) {
            // An exception ends only this document. The steps already timed stay in the figures,
            // and the next document starts with its own decoder.
            std::printf("replay %s document %d failed: %s\n", name, document, error.what());
        }
    }
    // The percentile and the maximum are read by position, so the sort must come first: with
    // 40,000 steps, p99 is the element at index 39,600.
    std::sort(steps.begin(), steps.end());
    double sum = 0;
    for (const double step : steps) sum += step;
    std::printf("replay vocabulary=%s tokens=%zu mean_us=%.1f p99_us=%.1f max_us=%.1f\n", name, steps.size(),
                sum / static_cast<double>(steps.size()), steps[steps.size() * 99 / 100], steps.back());
}

// Keeps the first three fields as text, since they are only printed. If the file cannot be read,
// they stay empty and the result is two spaces.
std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The median of one request to the live guard for a walk's headroom.
double guardCall() {
    const auto guard = KORVELFlashResourceGuard::allocationHook({});
    std::vector<double> calls;
    for (int i = 0; i < 101; ++i) {
        const auto start = Clock::now();
        guard(Decoder::walkHeadroomBytes);
        calls.push_back(since(start));
    }
    return median(calls);
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("load average: %s on %ld cores\n", loadAverage().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("guard require_us=%.1f\n", guardCall());
    const auto synthetic = fx::syntheticVocabulary();
    measureStates("synthetic", synthetic);
    replay("synthetic", synthetic, [&](const std::string& text) { return fx::greedyTokens(*synthetic, text); });

    const std::filesystem::path folder = argc > 1 ? std::filesystem::path(argv[1]) : models::fixtures::qwen3TokenizerFolder();
    // Without a tokenizer the run still succeeds, as the synthetic results are already printed by
    // then.
    if (!std::filesystem::exists(folder / "tokenizer.json")) {
        std::printf("qwen3: no tokenizer at %s\n", folder.c_str());
        return 0;
    }
    const auto qwen3 = fx::qwen3Vocabulary(folder);
    // Comes from the same folder as the vocabulary, so the ids it encodes match the ids in the
    // masks.
    const KORVELTokenizer& tokenizer = fx::qwen3Tokenizer(folder);
    measureStates("qwen3", qwen3);
    replay("qwen3", qwen3, [&](const std::string& text) { return tokenizer.encode(text); });
    return 0;
}
