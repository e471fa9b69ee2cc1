#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include "KORVELModelFixtures/StandInModel.h"
#include "KORVELModels/ModelError.h"

namespace korvel::runtime::test {

AllocatorLog::AllocatorLog() {
    Logger::setSinkForTesting([this](Logger::Level level, std::string_view subsystem, std::string_view category,
                                     std::string_view message) {
        if (category != "MLXAllocator") return;
        EXPECT_EQ(subsystem, "app.korvel.Tessary.viverodoro");
        EXPECT_EQ(level, Logger::Level::notice);
        const std::lock_guard lock(mutex_);
        lines_.emplace_back(message);
    });
}

AllocatorLog::~AllocatorLog() { Logger::setSinkForTesting({}); }

std::vector<std::string> AllocatorLog::lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> AllocatorLog::reclaimReasons() const {
    static constexpr std::string_view prefix = "MLX cache reclaim ";
    std::vector<std::string> reasons;
    for (const std::string& line : lines()) {
        if (!line.starts_with(prefix)) continue;
        reasons.push_back(line.substr(prefix.size(), line.find(':') - prefix.size()));
    }
    return reasons;
}

void AllocatorLog::clear() {
    const std::lock_guard lock(mutex_);
    lines_.clear();
}

WarmModel warmModel(std::string revision, std::uint64_t lastUsedOrdinal) {
    WarmModel model;
    model.revision = std::move(revision);
    model.lastUsedOrdinal = lastUsedOrdinal;
    model.inputModalities = {KORVELModelInputModality::text};
    return model;
}

WarmModel generating(WarmModel model, UUID requestID) {
    model.generationActive = true;
    model.activeGenerationRequestID = requestID;
    return model;
}

namespace {

class SilentTokenizer final : public models::Tokenizer {
public:
    std::vector<std::int32_t> encode(std::string_view, bool) const override { return {}; }
    std::string decode(std::span<const std::int32_t>, bool) const override { return {}; }
    std::optional<std::int32_t> tokenToID(std::string_view) const override { return std::nullopt; }
    std::optional<std::string> idToToken(std::int32_t) const override { return std::nullopt; }
    std::optional<std::string> bosToken() const override { return std::nullopt; }
    std::optional<std::string> eosToken() const override { return std::nullopt; }
    std::optional<std::string> unknownToken() const override { return std::nullopt; }
    std::optional<std::int32_t> bosTokenID() const override { return std::nullopt; }
    std::optional<std::int32_t> eosTokenID() const override { return std::nullopt; }
    std::optional<std::int32_t> unknownTokenID() const override { return std::nullopt; }
    std::vector<std::int32_t> applyChatTemplate(const nlohmann::ordered_json&, const nlohmann::ordered_json&,
                                                const nlohmann::ordered_json&) const override {
        throw models::MissingChatTemplateError();
    }
};

class RefusingProcessor final : public models::UserInputProcessor {
public:
    Task<models::LMInput> prepare(models::UserInput) const override {
        throw models::ModelError("this container prepares nothing");
        co_return models::LMInput{};
    }
};

}  // namespace

std::shared_ptr<models::ModelContainer> inMemoryContainer() {
    models::ModelContext context;
    context.model = models::fixtures::StandInModel::create(models::fixtures::standInConfiguration().dump());
    context.tokenizer = std::make_shared<SilentTokenizer>();
    context.processor = std::make_shared<RefusingProcessor>();
    return std::make_shared<models::ModelContainer>(std::move(context));
}

}  // namespace korvel::runtime::test
