/*
 * Checks how a chat or a plain text becomes a UserInput, how chat messages are rendered as JSON,
 * and how a processor turns them into tokens on a thread pool. The first test covers the media
 * lists and the default processing values, the second the JSON objects. The last one chains the
 * steps: ByteProcessor takes the chat out of the input, renders it through MessageGenerator and
 * returns one token for each byte.
 */
#include <gtest/gtest.h>

#include "KORVELModels/MessageGenerator.h"
#include "KORVELModels/UserInput.h"
#include "KORVELModels/UserInputProcessor.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "ModelsTestSupport.h"

namespace korvel::models {
namespace {

const std::filesystem::path& pathOf(const InputImage& image) { return std::get<std::filesystem::path>(image); }

TEST(UserInputTest, ChatInputsListTheirMessagesMediaInMessageOrder) {
    // Two by one by three gives the six values that follow. Sitting between two file paths, this
    // in-memory image shows that both forms share one ordered list.
    DecodedImage decoded{2, 1, 3, {1, 2, 3, 4, 5, 6}};
    const UserInput input(std::vector<Chat::Message>{
        Chat::Message::system("Be brief."),
        Chat::Message::user("first", {std::filesystem::path("a.png"), decoded}, {std::filesystem::path("clip.mp4")}),
        Chat::Message::assistant("ok"),
        Chat::Message::user("second", {std::filesystem::path("b.png")}, {}, {mx::zeros({16000})}),
    });
    // Ends the test on a wrong count, since the lines below index up to images[2].
    ASSERT_EQ(input.images.size(), 3u);
    EXPECT_EQ(pathOf(input.images[0]), "a.png");
    EXPECT_EQ(std::get<DecodedImage>(input.images[1]).width, 2);
    EXPECT_EQ(pathOf(input.images[2]), "b.png");
    EXPECT_EQ(input.videos.size(), 1u);
    EXPECT_EQ(input.audio.size(), 1u);
    EXPECT_EQ(std::get<std::vector<Chat::Message>>(input.prompt).size(), 4u);

    const UserInput::Processing defaults = input.processing;
    EXPECT_FALSE(defaults.resize.has_value());
    EXPECT_EQ(defaults.audio.sampleRate, 48000);
    EXPECT_EQ(defaults.audio.channels, 1);
    EXPECT_EQ(defaults.audio.encoding, UserInput::AudioEncoding::linearPCM);
    EXPECT_FALSE(defaults.minPixels || defaults.maxPixels);
    EXPECT_FALSE(input.tools || input.additionalContext);

    const UserInput text("hello", {std::filesystem::path("c.png")});
    EXPECT_EQ(std::get<std::string>(text.prompt), "hello");
    EXPECT_EQ(text.images.size(), 1u);
}

TEST(UserInputTest, MessageGeneratorGivesRoleAndContentThenTheToolFields) {
    Chat::Message call = Chat::Message::assistant("");
    call.toolCalls = nlohmann::json::array({{{"id", "c1"}, {"function", {{"name", "now"}}}}});
    const std::vector<nlohmann::json> messages = MessageGenerator::standard()->messages({
        Chat::Message::system("Be brief."),
        call,
        Chat::Message::tool("12:00", "c1"),
        Chat::Message::tool("no id"),
    });
    // Whole objects are compared, so an extra key such as an empty tool_calls would fail here too.
    EXPECT_EQ(messages[0], (nlohmann::json{{"role", "system"}, {"content", "Be brief."}}));
    EXPECT_EQ(messages[1].at("tool_calls")[0].at("id"), "c1");
    EXPECT_FALSE(messages[1].contains("tool_call_id"));
    EXPECT_EQ(messages[2], (nlohmann::json{{"role", "tool"}, {"content", "12:00"}, {"tool_call_id", "c1"}}));
    EXPECT_EQ(messages[3], (nlohmann::json{{"role", "tool"}, {"content", "no id"}}));
}

// Renders the standard template messages and counts their bytes as tokens.
class ByteProcessor final : public UserInputProcessor {
public:
    Task<LMInput> prepare(UserInput input) const override {
        // Throws std::bad_variant_access for a plain text prompt. The reference stays valid
        // because the by-value input lives in the coroutine frame.
        const auto& chat = std::get<std::vector<Chat::Message>>(input.prompt);
        std::vector<std::int32_t> tokens;
        for (const nlohmann::json& message : MessageGenerator::standard()->messages(chat)) {
            // The cast keeps bytes above 127 positive where char is signed.
            for (const char byte : message.dump()) tokens.push_back(static_cast<unsigned char>(byte));
        }
        LMInput prepared;
        prepared.text.tokens = mx::Array(tokens, {static_cast<std::int64_t>(tokens.size())});
        co_return prepared;
    }
};

TEST(UserInputTest, ProcessorsPrepareOnAnExecutor) {
    ThreadPool pool(1);
    const ByteProcessor processor;
    const LMInput prepared = start(pool, processor.prepare(UserInput({Chat::Message::user("hi")}))).wait();
    // nlohmann::json sorts object keys, so content is dumped before role; the single message comes
    // to 30 bytes and so to 30 tokens.
    EXPECT_EQ(prepared.text.tokens.size(), static_cast<std::int64_t>(std::string(R"({"content":"hi","role":"user"})").size()));
    EXPECT_FALSE(prepared.hasMedia());
}

}  // namespace
}  // namespace korvel::models
