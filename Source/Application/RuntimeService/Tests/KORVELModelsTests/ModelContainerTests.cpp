#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "KORVELArray/Ops.h"
#include "KORVELModelFixtures/StandInModel.h"
#include "KORVELModels/LanguageModelInputProcessor.h"
#include "KORVELModels/ModelError.h"
#include "KORVELModels/ModelExecutors.h"
#include "KORVELModels/ModelFactory.h"
#include "KORVELModels/TokenizerBridge.h"
#include "KORVELModels/TokenizerFolderLoader.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/Strand.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELTestSupport/ThrownError.h"
#include "ModelFixtureSupport.h"

namespace korvel::models {
namespace {

using korvel::test::thrownError;

// The template has to be removed between writing the checkpoint and loading it, because the loader
// decides from what it finds in the folder. That path also uses a loader of its own instead of the
// shared one.
std::shared_ptr<ModelContainer> loadStandIn(const std::filesystem::path& folder, bool withTemplate = true) {
    fixtures::writeCheckpoint(folder, fixtures::standInConfiguration());
    if (withTemplate) return LLMModelFactory().loadContainer(folder, fixtures::sharedQwen3TokenizerLoader());
    fixtures::removeChatTemplate(folder);
    return LLMModelFactory().loadContainer(folder, TokenizerFolderLoader());
}

// Blocks until the preparation has finished, so the local pool outlives the task it runs. An error
// thrown during preparation comes out of this call, which the refusal tests rely on.
LMInput prepared(const ModelContainer& container, UserInput input) {
    ThreadPool pool(1);
    return start(pool, container.prepare(std::move(input))).wait();
}

// The checks are EXPECT and not ASSERT because a fatal gtest assertion can only be used in a
// function that returns void.
std::vector<std::int32_t> tokensOf(const LMInput& input) {
    EXPECT_EQ(input.text.tokens.ndim(), 1);
    EXPECT_EQ(input.text.tokens.dtype(), mx::int32);
    return input.text.tokens.toVector<std::int32_t>();
}

// Casting to a reference makes a tokenizer of another type throw std::bad_cast instead of yielding
// null. The container must stay alive while the result is in use.
const KORVELTokenizer& upstreamOf(const ModelContainer& container) {
    return dynamic_cast<const TokenizerBridge&>(*container.tokenizer()).upstream();
}

TEST(DefaultInputProcessorTest, RendersTheChatTemplateWithToolsAndContext) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    korvel::test::TemporaryFolder folder;
    const auto container = loadStandIn(folder.path());

    UserInput input(std::vector<Chat::Message>{Chat::Message::system("Be brief."), Chat::Message::user("What is 2 + 2?")});
    input.additionalContext = nlohmann::json{{"enable_thinking", false}};
    input.tools = nlohmann::json::array({{{"type", "function"}, {"function", {{"name", "add"}, {"description", "Adds."}}}}});
    const nlohmann::json messages = {{{"role", "system"}, {"content", "Be brief."}}, {{"role", "user"}, {"content", "What is 2 + 2?"}}};
    const auto expected = upstreamOf(*container).applyChatTemplate(messages, *input.tools, *input.additionalContext);
    EXPECT_EQ(tokensOf(prepared(*container, input)), expected);
    // Comparing tokens alone would also pass if both sides dropped the tools, so the decoded
    // prompt is searched for the tool's name.
    EXPECT_NE(upstreamOf(*container).decode(expected).find("\"name\": \"add\""), std::string::npos);

    const auto plain = tokensOf(prepared(*container, UserInput("Hello")));
    // A bare string must become one user message, with neither tools nor context given to the
    // template.
    EXPECT_EQ(plain, upstreamOf(*container).applyChatTemplate({{{"role", "user"}, {"content", "Hello"}}}, nullptr, nullptr));
}

TEST(DefaultInputProcessorTest, WithoutTemplateEncodesTheContentsJoinedByBlankLines) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    korvel::test::TemporaryFolder folder;
    const auto container = loadStandIn(folder.path(), false);
    const UserInput input(std::vector<nlohmann::json>{{{"role", "system"}, {"content", "Be brief."}},
                                                       {{"role", "user"}, {"content", "Hello there"}}});
    // Only the contents survive without a template: the two roles leave no trace in the encoded
    // text.
    EXPECT_EQ(tokensOf(prepared(*container, input)), container->tokenizer()->encode("Be brief.\n\nHello there"));
}

TEST(DefaultInputProcessorTest, RefusesMedia) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    korvel::test::TemporaryFolder folder;
    const auto container = loadStandIn(folder.path());
    // The test never creates a.png, so the refusal has to come from the presence of media and not
    // from reading it.
    const auto error = thrownError<ModelError>([&] { prepared(*container, UserInput("Look", {std::filesystem::path("a.png")})); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "This model reads text only; it cannot take images, video or audio.");
    // Media attached to a chat message must be refused just like media given beside a prompt.
    EXPECT_TRUE(thrownError<ModelError>(
        [&] { prepared(*container, UserInput(std::vector<Chat::Message>{Chat::Message::user("Hear", {}, {}, {mx::zeros({16})})})); }));
}

// Answers every input with fixed tokens, noting where it ran; optionally waits for a signal.
class FixedProcessor final : public UserInputProcessor {
public:
    // A default-constructed future is not valid, and prepare then skips the wait.
    explicit FixedProcessor(std::vector<std::int32_t> tokens, std::shared_future<void> go = {})
        : tokens_(std::move(tokens)), go_(std::move(go)) {}

    // The wait deliberately blocks the thread it runs on. If that thread were holding the caller's
    // strand, the signal posted there could not arrive, and the ten-second limit turns the
    // deadlock into an error.
    Task<LMInput> prepare(UserInput) const override {
        ranOnPreparationExecutor = inputPreparationExecutor().isCurrent();
        if (go_.valid() && go_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            throw ModelError("the caller's strand never ran");
        }
        LMInput input;
        // The shape has one dimension, the token count, as tokensOf expects: {7, 8, 9} gives shape
        // {3}.
        input.text.tokens = mx::Array(tokens_, {static_cast<std::int64_t>(tokens_.size())});
        co_return input;
    }

    // Mutable because prepare is const, and atomic because it is written where the preparation
    // runs and read by the test's thread.
    mutable std::atomic<bool> ranOnPreparationExecutor{false};

private:
    std::vector<std::int32_t> tokens_;
    std::shared_future<void> go_;
};

TEST(ModelContainerTest, AReplacedProcessorServesTheNextPrepare) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    korvel::test::TemporaryFolder folder;
    const auto container = loadStandIn(folder.path());
    EXPECT_NE(dynamic_cast<const LanguageModelInputProcessor*>(container->processor().get()), nullptr);

    container->setProcessor(std::make_shared<FixedProcessor>(std::vector<std::int32_t>{7, 8, 9}));
    EXPECT_EQ(tokensOf(prepared(*container, UserInput("anything"))), (std::vector<std::int32_t>{7, 8, 9}));
    container->setProcessor(std::make_shared<FixedProcessor>(std::vector<std::int32_t>{1}));
    EXPECT_EQ(tokensOf(prepared(*container, UserInput("anything"))), (std::vector<std::int32_t>{1}));
    // A null processor is refused when it is set, not at the next prepare.
    EXPECT_TRUE(thrownError<ModelError>([&] { container->setProcessor(nullptr); }));
}

TEST(ModelContainerTest, PrepareRunsOnTheLibraryExecutorAndLeavesTheCallersStrandFree) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    korvel::test::TemporaryFolder folder;
    const auto container = loadStandIn(folder.path());
    std::promise<void> go;
    auto processor = std::make_shared<FixedProcessor>(std::vector<std::int32_t>{5}, go.get_future().share());
    container->setProcessor(processor);

    ThreadPool pool(2);
    Strand strand(pool);
    // The container is a by-value parameter, so the coroutine shares ownership of it across the
    // suspension. The strand is only referenced and must outlive the wait below.
    auto body = [](std::shared_ptr<ModelContainer> container, Strand& strand) -> Task<std::vector<std::int32_t>> {
        LMInput input = co_await container->prepare(UserInput("hi"));
        // Preparation hops to another executor, but the code after co_await must be back on the
        // caller's strand.
        EXPECT_TRUE(strand.isCurrent());
        co_return input.text.tokens.toVector<std::int32_t>();
    };
    // The coroutine is queued before the signal, so the signal can only run once the coroutine has
    // suspended and given up the strand.
    auto outcome = start(strand, body(container, strand));
    // Runs only if the strand is not held by the preparation.
    strand.post([&] { go.set_value(); });
    EXPECT_EQ(outcome.wait(), (std::vector<std::int32_t>{5}));
    EXPECT_TRUE(processor->ranOnPreparationExecutor);
}

}  // namespace
}  // namespace korvel::models
