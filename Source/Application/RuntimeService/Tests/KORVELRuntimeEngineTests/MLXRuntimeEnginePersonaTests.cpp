/*
 * Persona instructions reach a model either as a system message or framed into the user prompt,
 * and these tests pin down how the engine picks between the two. The engine prepares two small
 * probe inputs through the container's processor, one with only a user message and one with a
 * system message added, and remembers the outcome under a key such as "CM-M|r1|true". Each test
 * installs a RoleTemplateProcessor in a freshly loaded container, runs deliverPersona through the
 * harness, then compares the delivered prompt, the engine's remembered modes and the inputs the
 * processor recorded. The processor must be installed before the delivery starts, because the
 * probes go to whichever one the container holds.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "EngineTestSupport.h"
#include "KORVELModelFixtures/StandInModel.h"
#include "KORVELModels/ModelContainer.h"
#include "KORVELModels/ModelFactory.h"
#include "KORVELModels/TokenizerFolderLoader.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel::runtime::test {
namespace {

// A chat template reduced to what persona delivery asks of one: it renders each message it keeps
// as the bytes of its role and content, and keeps the system role or drops it. It records what it
// was asked, may wait on a latch after telling that it started, and may fail.
class RoleTemplateProcessor final : public models::UserInputProcessor {
public:
    struct Seen {
        std::vector<std::pair<std::string, std::string>> messages;  // role, content
        std::optional<JSON> context;
        std::size_t mediaCount = 0;
    };

    explicit RoleTemplateProcessor(bool keepsSystemRole) : keepsSystemRole_(keepsSystemRole) {}

    Task<models::LMInput> prepare(models::UserInput input) const override {
        Seen seen;
        for (const models::Chat::Message& message : std::get<std::vector<models::Chat::Message>>(input.prompt)) {
            seen.messages.emplace_back(models::Chat::roleName(message.role), message.content);
        }
        seen.context = input.additionalContext;
        seen.mediaCount = input.images.size() + input.videos.size() + input.audio.size();
        {
            // Recording comes before the wait and the failure below, so a blocked or failing call
            // still counts in seen(). The inner scope releases the mutex before co_await, since a
            // coroutine may resume on another thread and must not carry a held lock across the
            // suspension.
            const std::lock_guard lock(mutex_);
            seen_.push_back(seen);
        }
        // Signalled after the input is recorded and before the latch, so a test that has waited
        // for it knows the call is already inside the processor.
        started.succeed(true);
        if (latch) co_await *latch;
        if (failure) throw EngineError(EngineError::Case::invalidMediaReference);

        std::vector<std::int32_t> tokens;
        for (const auto& [role, content] : seen.messages) {
            // A dropped system message leaves no trace in the tokens, so both probes then render
            // identically. That equality is what a role-dropping template looks like from outside.
            if (role == "system" && !keepsSystemRole_) continue;
            // One token per byte, with no separator: "user" and "Hello" give 9 tokens. The cast
            // keeps bytes from 0x80 upwards positive where char is signed.
            for (const char byte : role + content) tokens.push_back(static_cast<unsigned char>(byte));
        }
        models::LMInput prepared;
        prepared.text.tokens = mx::Array(tokens, {static_cast<std::int64_t>(tokens.size())});
        co_return prepared;
    }

    std::vector<Seen> seen() const {
        const std::lock_guard lock(mutex_);
        return seen_;
    }

    OneShot<bool> started;
    // Empty by default, so prepare runs straight through. Emplace it before the delivery starts,
    // as prepare reads it without the mutex.
    std::optional<OneShot<bool>> latch;
    bool failure = false;

private:
    bool keepsSystemRole_;
    // Both members are mutable because prepare is const yet has to record its input.
    mutable std::mutex mutex_;
    mutable std::vector<Seen> seen_;
};

class PersonaDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        KORVEL_REQUIRE_ENGINE_FIXTURES();
        models::fixtures::writeCheckpoint(folder_.path(), models::fixtures::standInConfiguration());
        container_ = models::LLMModelFactory().loadContainer(folder_.path(), models::TokenizerFolderLoader());
    }

    // Swaps the container's processor and hands the same object back, so the test can read what
    // the engine showed it. Calling it again starts with an empty record.
    std::shared_ptr<RoleTemplateProcessor> useTemplate(bool keepsSystemRole) {
        auto processor = std::make_shared<RoleTemplateProcessor>(keepsSystemRole);
        container_->setProcessor(processor);
        return processor;
    }

    Task<PersonaDeliveredPrompt> deliver(std::optional<std::string> instructions, std::optional<JSON> context = std::nullopt) {
        // Model, revision and prompt are fixed, so within these calls only the thinking setting in
        // the context can change the key under which the result is remembered.
        return harness_.engine.deliverPersona("CM-M", "r1", container_, "Hello", std::move(instructions), std::move(context));
    }

    korvel::test::TemporaryFolder folder_;
    std::shared_ptr<models::ModelContainer> container_;
    EngineHarness harness_;
};

const JSON thinking = JSON{{"enable_thinking", true}};

TEST_F(PersonaDeliveryTest, ATemplateThatDropsTheSystemRoleGetsTheInstructionsFramedIntoThePrompt) {
    const auto processor = useTemplate(false);

    const PersonaDeliveredPrompt delivered = harness_.await(deliver("Be Oska.", thinking));

    EXPECT_EQ(delivered.prompt, "[Companion identity]\nBe Oska.\n[End companion identity]\n\nHello");
    // The instructions come back empty because they now live in the prompt; returning them too
    // would deliver the persona twice.
    EXPECT_EQ(delivered.instructions, std::nullopt);
    const auto modes = harness_.await(harness_.engine.stateForTesting()).personaDeliveryModes;
    EXPECT_EQ(modes, (std::map<std::string, PersonaDeliveryMode, std::less<>>{{"CM-M|r1|true", PersonaDeliveryMode::framedUser}}));

    const auto seen = processor->seen();
    // Two inputs and no third: delivery only probes, it does not prepare the real prompt.
    ASSERT_EQ(seen.size(), 2U);
    using Messages = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(seen[0].messages, (Messages{{"user", "KORVEL processor role probe"}}));
    EXPECT_EQ(seen[1].messages, (Messages{{"system", "KORVEL system role probe"}, {"user", "KORVEL processor role probe"}}));
    // The probes carry the caller's own context, since a template may treat roles differently with
    // thinking on, but no media.
    for (const auto& input : seen) {
        EXPECT_EQ(input.context, thinking);
        EXPECT_EQ(input.mediaCount, 0U);
    }
}

TEST_F(PersonaDeliveryTest, ATemplateThatKeepsTheSystemRoleGetsBothUnchanged) {
    useTemplate(true);
    EXPECT_EQ(harness_.await(deliver("Be Oska.")), (PersonaDeliveredPrompt{"Hello", "Be Oska."}));
    EXPECT_EQ(harness_.await(harness_.engine.stateForTesting()).personaDeliveryModes.at("CM-M|r1|absent"),
              PersonaDeliveryMode::system);
}

TEST_F(PersonaDeliveryTest, TheTemplateIsProbedOncePerModelRevisionAndThinkingSetting) {
    const auto processor = useTemplate(false);
    struct Step {
        std::optional<std::string> instructions;
        std::optional<JSON> context;
        // Running total of prepared inputs. A new key costs two probes, so the total rises by 2 or
        // stays put: 0, 2, 2, 2, 4, 4, 6. Changing only the instructions reuses the remembered
        // mode.
        std::size_t preparedSoFar;
    };
    const Step steps[] = {
        {std::nullopt, std::nullopt, 0},  // nothing to deliver, nothing probed
        {"Be Oska.", std::nullopt, 2},
        {"Be Tarin.", std::nullopt, 2},
        {"Be Oska.", JSON{{"enable_thinking", "yes"}}, 2},  // not a Boolean: reads as absent
        {"Be Oska.", thinking, 4},
        {"Be Oska.", thinking, 4},
        {"Be Oska.", JSON{{"enable_thinking", false}}, 6},
    };
    for (const Step& step : steps) {
        const PersonaDeliveredPrompt delivered = harness_.await(deliver(step.instructions, step.context));
        EXPECT_EQ(processor->seen().size(), step.preparedSoFar);
        if (!step.instructions) {
            EXPECT_EQ(delivered, (PersonaDeliveredPrompt{"Hello", std::nullopt}));
        }
    }
    // The three keys end in absent, true and false; the step with "yes" shares the absent one.
    EXPECT_EQ(harness_.await(harness_.engine.stateForTesting()).personaDeliveryModes.size(), 3U);
    EXPECT_EQ(harness_.await(harness_.engine.deliverPersona("CM-M", "r2", container_, "Hi", "Be Oska.", std::nullopt)).prompt,
              "[Companion identity]\nBe Oska.\n[End companion identity]\n\nHi");
    // Revision r2 has a key of its own, so it is probed again and the total goes from 6 to 8.
    EXPECT_EQ(processor->seen().size(), 8U);
}

TEST_F(PersonaDeliveryTest, AFailingPreparationLearnsNothing) {
    const auto failing = useTemplate(true);
    failing->failure = true;
    EXPECT_EQ(harness_.awaitError<EngineError>(deliver("Be Oska.")), EngineError(EngineError::Case::invalidMediaReference));
    // Nothing may be remembered from a failed probe, or one passing error would fix the delivery
    // mode for later requests.
    EXPECT_TRUE(harness_.await(harness_.engine.stateForTesting()).personaDeliveryModes.empty());

    const auto working = useTemplate(true);
    EXPECT_EQ(harness_.await(deliver("Be Oska.")).instructions, "Be Oska.");
    // Two fresh probes prove that the mode was learned now; a mode kept from the failed attempt
    // would leave this count at 0.
    EXPECT_EQ(working->seen().size(), 2U);
}

TEST_F(PersonaDeliveryTest, TheEngineAnswersOtherCallsWhileAProbeWaits) {
    const auto processor = useTemplate(true);
    processor->latch.emplace();
    const UUID request = UUID::random();
    // A warm model in the middle of a generation gives loadedIdentity something to report and
    // cancelGeneration a request to cancel.
    harness_.await(harness_.engine.placeWarmModelForTesting("CM-M", generating(warmModel("r1"), request)));

    OneShot<PersonaDeliveredPrompt> delivered = start(harness_.pool, deliver("Be Oska."));
    // Without this wait the calls below could finish before the probe begins, and the test would
    // prove nothing about a blocked probe.
    ASSERT_EQ(processor->started.waitFor(std::chrono::seconds(5)), true);

    OneShot<std::optional<WarmIdentity>> identity = start(harness_.pool, harness_.engine.loadedIdentity());
    OneShot<bool> cancelled = start(harness_.pool, harness_.engine.cancelGeneration(request));
    // Two optionals are nested here: the outer one belongs to waitFor, the inner one is the
    // engine's own answer.
    EXPECT_EQ(identity.waitFor(std::chrono::seconds(5)), std::optional<std::optional<WarmIdentity>>(WarmIdentity{"CM-M", "r1"}));
    EXPECT_EQ(cancelled.waitFor(std::chrono::seconds(5)), true);
    // Still undecided, so both answers above arrived while the probe was held.
    EXPECT_FALSE(delivered.isDecided());

    // One signal is enough for both probes, because the latch stays decided and the second one
    // passes through it.
    processor->latch->succeed(true);
    EXPECT_EQ(delivered.wait(), (PersonaDeliveredPrompt{"Hello", "Be Oska."}));
}

}  // namespace
}  // namespace korvel::runtime::test
