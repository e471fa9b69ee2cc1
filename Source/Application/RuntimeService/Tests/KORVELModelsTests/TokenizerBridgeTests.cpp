/*
 * Checks that a tokenizer loaded from a folder through TokenizerFolderLoader gives the same
 * answers as KORVELTokenizer loaded from that folder directly. It also checks which errors come
 * out. A missing chat template turns into the library's own error, while a template that raises
 * and a folder without files keep their original error types.
 */
#include <gtest/gtest.h>

#include "KORVELModels/TokenizerBridge.h"
#include "KORVELModels/TokenizerFolderLoader.h"
#include "KORVELTestSupport/ThrownError.h"
#include "KORVELTokenizers/KORVELChatTemplateError.h"
#include "KORVELTokenizers/KORVELTokenizerError.h"
#include "ModelFixtureSupport.h"

namespace korvel::models {
namespace {

using korvel::test::thrownError;

// Each test works on its own copy, so it can remove or add a template without changing the shared
// fixture.
std::filesystem::path copyOfQwenTokenizer(const korvel::test::TemporaryFolder& folder) {
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
        std::filesystem::copy_file(fixtures::qwen3TokenizerFolder() / name, folder / name);
    }
    return folder.path();
}

TEST(TokenizerBridgeTest, ForwardsToTheFolderTokenizer) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    korvel::test::TemporaryFolder folder;
    // This line also fills the folder, so it has to run before the direct load below.
    const auto tokenizer = TokenizerFolderLoader().load(copyOfQwenTokenizer(folder));
    const auto upstream = KORVELTokenizer::load(folder.path());

    const auto ids = tokenizer->encode("Hello, world! é👍🏽");
    // The bridge's encode with one argument must equal the direct call with its last argument set
    // to true.
    EXPECT_EQ(ids, upstream.encode("Hello, world! é👍🏽", true));
    EXPECT_EQ(tokenizer->decode(ids), "Hello, world! é👍🏽");
    EXPECT_EQ(tokenizer->eosToken(), "<|im_end|>");
    EXPECT_EQ(tokenizer->eosTokenID(), upstream.tokenToID("<|im_end|>"));
    EXPECT_EQ(tokenizer->tokenToID("<|im_start|>"), upstream.tokenToID("<|im_start|>"));
    EXPECT_EQ(tokenizer->idToToken(*upstream.tokenToID("<|im_start|>")), "<|im_start|>");
    EXPECT_EQ(tokenizer->bosTokenID(), std::nullopt);

    // The nested braces build an array that holds one message object; the context below becomes an
    // object with one key.
    const nlohmann::json messages = {{{"role", "user"}, {"content", "Hi"}}};
    const nlohmann::json context = {{"enable_thinking", false}};
    EXPECT_EQ(tokenizer->applyChatTemplate(messages, nullptr, context), upstream.applyChatTemplate(messages, nullptr, context));
}

TEST(TokenizerBridgeTest, MissingTemplateBecomesTheLibraryErrorAndOtherErrorsPassUnchanged) {
    KORVEL_REQUIRE_MODEL_FIXTURES();
    const nlohmann::json messages = {{{"role", "user"}, {"content", "Hi"}}};

    korvel::test::TemporaryFolder plain;
    fixtures::removeChatTemplate(copyOfQwenTokenizer(plain));
    const auto withoutTemplate = TokenizerFolderLoader().load(plain.path());
    EXPECT_TRUE(thrownError<MissingChatTemplateError>([&] { withoutTemplate->applyChatTemplate(messages, nullptr, nullptr); }));
    // Without a template the folder still loads and encodes; only applying the template fails.
    EXPECT_FALSE(withoutTemplate->encode("Hi").empty());

    korvel::test::TemporaryFolder raising;
    copyOfQwenTokenizer(raising);
    // This template raises for any conversation, so the error comes from rendering and not from a
    // missing template.
    korvel::test::writeFile(raising / "chat_template.jinja", "{{ raise_exception('no chat here') }}");
    const auto error = thrownError<KORVELChatTemplateError>(
        [&] { TokenizerFolderLoader().load(raising.path())->applyChatTemplate(messages, nullptr, nullptr); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), KORVELChatTemplateError::Kind::raisedException);

    korvel::test::TemporaryFolder empty;
    // Here loading itself fails, before any template is involved.
    const auto missing = thrownError<KORVELTokenizerError>([&] { TokenizerFolderLoader().load(empty.path()); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind(), KORVELTokenizerError::Kind::missingFile);
}

}  // namespace
}  // namespace korvel::models
