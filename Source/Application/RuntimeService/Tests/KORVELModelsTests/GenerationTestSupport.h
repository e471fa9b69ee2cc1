#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KORVELArray/Ops.h"
#include "KORVELModels/LanguageModel.h"
#include "KORVELModels/Tokenizer.h"
#include "KORVELModels/UserInputProcessor.h"

namespace korvel::models::test {

// Predicts token (last input token + 1) mod `vocabulary` with a clear margin, and records every
// step and the caches it made.
class CountingModel final : public LanguageModel {
public:
    static constexpr std::int64_t vocabulary = 16;

    // Guards the three vectors below. The bias and beforeStep members are read without it, so set
    // them before any step can run.
    mutable std::mutex mutex;
    mutable std::vector<mx::Shape> shapes;
    mutable std::vector<bool> lastOnly;
    // Weak, so that recording a cache does not keep it alive and a test can tell when its owners
    // have let go.
    mutable std::vector<std::weak_ptr<KVCache>> madeCaches;
    // Atomic, so a test can read it without the lock while steps are running.
    mutable std::atomic<int> steps{0};
    // Extra logits added to every prediction (token → value), to steer the choice in tests.
    std::vector<float> bias = std::vector<float>(vocabulary, 0);
    // Runs at the start of every step (to slow it down or hold it).
    std::function<void()> beforeStep;

    // The prediction comes from the last input token and the bias alone, not from what the caches
    // hold. The result is a single row, [1, 1, 16], whatever the input length or lastPositionOnly.
    mx::Array forward(const mx::Array& tokens, const KVCacheList& caches, bool lastPositionOnly) const override {
        // Runs before the lock is taken, so a callback that blocks does not stop a test from
        // reading the records. The step held here is not yet recorded or counted.
        if (beforeStep) beforeStep();
        {
            std::lock_guard lock(mutex);
            shapes.push_back(tokens.shape());
            lastOnly.push_back(lastPositionOnly);
        }
        ++steps;
        const std::int64_t length = tokens.shape(1);
        // The stored values do not matter; the update moves each cache on by the step's length, as
        // a real model would.
        for (const auto& cache : caches) cache->update(mx::zeros({1, 1, length, 2}), mx::zeros({1, 1, length, 2}));
        // The tokens must not be empty, since back() needs an element.
        const std::int32_t last = tokens.toVector<std::int32_t>().back();
        std::vector<float> row = bias;
        // After 15 comes (15 + 1) % 16 = 0. The 20 is added to the bias, so another token has to
        // be biased above 20 to win if the predicted one has no bias.
        row[static_cast<std::size_t>((last + 1) % vocabulary)] += 20;
        return mx::Array(row, {1, 1, vocabulary});
    }
    KVCacheList newCache(const GenerateParameters* parameters) const override {
        KVCacheList caches = LanguageModel::newCache(parameters);
        std::lock_guard lock(mutex);
        for (const auto& cache : caches) madeCaches.push_back(cache);
        return caches;
    }
    std::vector<int> kvHeads() const override { return {1, 1}; }
};

// Token t reads as the letter 'a' + t; the template is the messages' contents in that spelling.
class LetterTokenizer final : public Tokenizer {
public:
    std::optional<std::int32_t> unknown;

    // Not reversible for other text: anything outside 'a' to 'z' becomes 0, so "a b" encodes to 0,
    // 0, 1 and decodes to "aab".
    std::vector<std::int32_t> encode(std::string_view text, bool = true) const override {
        std::vector<std::int32_t> ids;
        for (const char c : text) ids.push_back(c >= 'a' && c <= 'z' ? c - 'a' : 0);
        return ids;
    }
    std::string decode(std::span<const std::int32_t> ids, bool = false) const override {
        std::string text;
        for (const std::int32_t id : ids) text += static_cast<char>('a' + id);
        return text;
    }
    std::optional<std::int32_t> tokenToID(std::string_view) const override { return std::nullopt; }
    std::optional<std::string> idToToken(std::int32_t) const override { return std::nullopt; }
    std::optional<std::string> bosToken() const override { return std::nullopt; }
    std::optional<std::string> eosToken() const override { return std::nullopt; }
    std::optional<std::string> unknownToken() const override { return std::nullopt; }
    std::optional<std::int32_t> bosTokenID() const override { return std::nullopt; }
    std::optional<std::int32_t> eosTokenID() const override { return std::nullopt; }
    std::optional<std::int32_t> unknownTokenID() const override { return unknown; }
    // Contents are joined with no role markers or separators, so "ab" followed by "c" gives 0, 1,
    // 2. A message without a string "content" throws.
    std::vector<std::int32_t> applyChatTemplate(const nlohmann::ordered_json& messages, const nlohmann::ordered_json&,
                                                const nlohmann::ordered_json&) const override {
        std::string text;
        for (const auto& message : messages) text += message.at("content").get<std::string>();
        return encode(text);
    }
};

// Keeps every input it is given and prepares it with `inner`.
class RecordingProcessor final : public UserInputProcessor {
public:
    // The inner processor must not be null, as prepare dereferences it.
    explicit RecordingProcessor(std::shared_ptr<const UserInputProcessor> inner) : inner_(std::move(inner)) {}

    mutable std::mutex mutex;
    mutable std::vector<UserInput> inputs;
    mutable std::vector<LMInput> prepared;

    Task<LMInput> prepare(UserInput input) const override {
        {
            // The scope ends the lock before the co_await: the coroutine may resume on another
            // thread, and a std::mutex must be unlocked by the thread that locked it.
            std::lock_guard lock(mutex);
            inputs.push_back(input);
        }
        LMInput result = co_await inner_->prepare(std::move(input));
        std::lock_guard lock(mutex);
        // Reached only when the inner processor succeeds, so a failed input appears in inputs but
        // not here. With overlapping calls this list follows the order of completion, and indexes
        // need not match.
        prepared.push_back(result);
        co_return result;
    }

private:
    std::shared_ptr<const UserInputProcessor> inner_;
};

// Prepares every input as the same tokens.
class FixedProcessor final : public UserInputProcessor {
public:
    explicit FixedProcessor(std::vector<std::int32_t> tokens) : tokens_(std::move(tokens)) {}
    Task<LMInput> prepare(UserInput) const override {
        LMInput input;
        input.text.tokens = mx::Array(tokens_, {static_cast<std::int64_t>(tokens_.size())});
        co_return input;
    }

private:
    std::vector<std::int32_t> tokens_;
};

}  // namespace korvel::models::test
