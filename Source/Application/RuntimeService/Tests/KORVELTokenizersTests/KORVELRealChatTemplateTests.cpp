/*
 * Renders whole conversations with the chat templates of two real tokenizers and compares the
 * result with a reference renderer. The conversation builders supply the input, and
 * expectTemplateMatchesReference sends it to the reference in one request, then repeats each
 * conversation through the tokenizer and compares the text, the token ids or the error. Two
 * further tests look at the ids of a finished prompt and at where the tokenizer finds its
 * template.
 */
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "KORVELPlatform/AtomicFile.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTokenizers/KORVELChatTemplateError.h"
#include "KORVELTokenizers/KORVELTokenizer.h"
#include "KORVELTokenizers/KORVELTokenizerError.h"
#include "OracleSupport.h"

namespace korvel {
namespace {

// Ordered, so tool definitions and call arguments keep the order a caller gives them.
using json = nlohmann::ordered_json;

// Describes one function tool. "unit" stands before "city" on purpose of order: a renderer that
// sorted the keys would print them the other way round and differ from the reference.
json weatherTool() {
    return {{"type", "function"},
            {"function",
             {{"name", "get_weather"},
              {"description", "Current weather for a city, in °C."},
              {"parameters",
               {{"type", "object"},
                {"properties",
                 {{"unit", {{"type", "string"}, {"enum", {"celsius", "fahrenheit"}}}},
                  {"city", {{"type", "string"}, {"description", "City name, e.g. “Zürich”"}}}}},
                {"required", {"city"}}}}}}};
}

// The arguments of one render call, plus a name that labels failures. Tools are null when the
// conversation offers none, and context holds extra template variables such as enable_thinking.
// The builders fill the fields by position, so their order matters.
struct Conversation {
    const char* name;
    json messages;
    json tools;
    json context;
    bool addGenerationPrompt;
};

// Conversations that both models' templates are tried with. Those without a generation prompt end
// with an assistant message, the others with a user message.
std::vector<Conversation> sharedConversations() {
    const json user = {{"role", "user"}, {"content", "Hello! Wie geht’s? 你好 👋"}};
    const json system = {{"role", "system"}, {"content", "You are concise.\nAnswer in English."}};
    // The blanks around this text, and the newline at the end of the next one, make a difference
    // in trimming visible.
    const json assistant = {{"role", "assistant"}, {"content", "  Fine, thanks.  "}};
    const json followUp = {{"role", "user"}, {"content", "And tomorrow?\n"}};
    return {
        {"single user turn", json::array({user}), nullptr, json::object(), true},
        {"with system", json::array({system, user}), nullptr, json::object(), true},
        {"multi-turn", json::array({system, user, assistant, followUp}), nullptr, json::object(), true},
        {"no generation prompt", json::array({user, assistant}), nullptr, json::object(), false},
        {"thinking on", json::array({user}), nullptr, json{{"enable_thinking", true}}, true},
        {"thinking off", json::array({user}), nullptr, json{{"enable_thinking", false}}, true},
        {"thinking off without prompt", json::array({user, assistant}), nullptr, json{{"enable_thinking", false}}, false},
    };
}

// Adds tool calls, tool results and reasoning to the shared conversations.
std::vector<Conversation> qwenConversations() {
    auto conversations = sharedConversations();
    const json user = {{"role", "user"}, {"content", "Weather in Zürich and Paris?"}};
    // The first call gives its arguments as an object and the second as a string that already
    // holds JSON, so both forms pass through the template.
    const json call = {{"role", "assistant"},
                       {"content", ""},
                       {"tool_calls",
                        json::array({{{"type", "function"}, {"function", {{"name", "get_weather"}, {"arguments", {{"unit", "celsius"}, {"city", "Zürich"}}}}}},
                                     {{"type", "function"}, {"function", {{"name", "get_weather"}, {"arguments", "{\"city\": \"Paris\"}"}}}}})}};
    const json result1 = {{"role", "tool"}, {"content", "{\"temperature\": 3.5}"}};
    const json result2 = {{"role", "tool"}, {"content", "{\"temperature\": 7}"}};
    // Here the reasoning sits inside the content between think tags, while the message below
    // carries it in a field of its own, with newlines around it.
    const json answer = {{"role", "assistant"}, {"content", "<think>\nCompare them.\n</think>\n\nZürich 3.5 °C, Paris 7 °C."}};
    const json reasoned = {{"role", "assistant"}, {"content", "Done."}, {"reasoning_content", "\nThe user wants it short.\n"}};
    conversations.push_back({"tools and results", json::array({user, call, result1, result2}), json::array({weatherTool()}), json::object(), true});
    conversations.push_back({"tools with system", json::array({{{"role", "system"}, {"content", "Be exact."}}, user}),
                             json::array({weatherTool()}), json{{"enable_thinking", false}}, true});
    // The closing user message turns the tool calls and the answer into an earlier turn, so this
    // also covers how the template treats past reasoning.
    conversations.push_back({"tool round trip finished", json::array({user, call, result1, result2, answer, user}), json::array({weatherTool()}),
                             json{{"enable_thinking", true}}, true});
    conversations.push_back({"reasoning content", json::array({user, reasoned}), nullptr, json::object(), false});
    return conversations;
}

// Adds messages whose content is a list of parts instead of a string, and a conversation with an
// unusual order of roles.
std::vector<Conversation> gemmaConversations() {
    auto conversations = sharedConversations();
    const json parts = {{"role", "user"},
                        {"content", json::array({{{"type", "image"}}, {{"type", "text"}, {"text", "  What is this?  "}}})}};
    conversations.push_back({"content parts", json::array({parts}), nullptr, json::object(), true});
    conversations.push_back({"system parts", json::array({{{"role", "system"}, {"content", json::array({{{"type", "text"}, {"text", "Be brief."}}})}}, parts}),
                             nullptr, json::object(), true});
    // Two user messages in a row. The reference decides whether this renders or raises an error,
    // and the comparison handles both outcomes.
    conversations.push_back({"roles not alternating",
                             json::array({{{"role", "user"}, {"content", "a"}}, {{"role", "user"}, {"content", "b"}}}), nullptr,
                             json::object(), true});
    return conversations;
}

// The folder has to be the one the tokenizer was loaded from, because the reference gets its
// template from there while the tokenizer uses the one it loaded.
void expectTemplateMatchesReference(const KORVELTokenizer& tokenizer, const std::filesystem::path& folder,
                                    const std::vector<Conversation>& conversations) {
    // The template is read from the configuration, which therefore has to contain chat_template. A
    // chat_template.jinja in the folder would take its place in the tokenizer but not in this
    // request.
    const json configuration = json::parse(readWholeFile(folder / "tokenizer_config.json"));
    json request = {{"template", configuration["chat_template"]}, {"config", configuration}, {"cases", json::array()}};
    for (const auto& conversation : conversations) {
        request["cases"].push_back({{"messages", conversation.messages},
                                    {"tools", conversation.tools},
                                    {"context", conversation.context},
                                    {"add_generation_prompt", conversation.addGenerationPrompt}});
    }
    const json expected = korvel::test::runTemplateOracle(request);
    // Results are matched to conversations by index, so the counts must agree before the loop
    // starts.
    ASSERT_EQ(expected.size(), conversations.size());
    for (std::size_t i = 0; i < conversations.size(); ++i) {
        const Conversation& conversation = conversations[i];
        SCOPED_TRACE(conversation.name);
        // Where the reference fails, the tokenizer has to fail too, with the same message and as
        // an error raised by the template itself. There is no text to compare then, so the pass
        // ends early.
        if (expected[i].contains("error")) {
            try {
                tokenizer.renderChatTemplate(conversation.messages, conversation.tools, conversation.context, conversation.addGenerationPrompt);
                ADD_FAILURE() << "the reference failed with " << expected[i]["error"] << " but rendering succeeded";
            } catch (const KORVELChatTemplateError& error) {
                EXPECT_EQ(error.kind(), KORVELChatTemplateError::Kind::raisedException);
                EXPECT_EQ(error.message(), expected[i]["error"].get<std::string>());
            }
            continue;
        }
        const std::string text = expected[i]["text"];
        EXPECT_EQ(tokenizer.renderChatTemplate(conversation.messages, conversation.tools, conversation.context, conversation.addGenerationPrompt), text);
        // The ids are checked against this tokenizer's own encoding of the reference text, so
        // applying the template must equal rendering and then encoding, with nothing added in
        // between.
        EXPECT_EQ(tokenizer.applyChatTemplate(conversation.messages, conversation.tools, conversation.context, conversation.addGenerationPrompt),
                  tokenizer.encode(text));
    }
}

TEST(KORVELRealChatTemplateTests, QwenTemplateRendersLikeReference) {
    KORVEL_REQUIRE_FIXTURES();
    expectTemplateMatchesReference(korvel::test::qwenTokenizer(), korvel::test::qwenFolder(), qwenConversations());
}

TEST(KORVELRealChatTemplateTests, GemmaTemplateRendersLikeReference) {
    KORVEL_REQUIRE_FIXTURES();
    expectTemplateMatchesReference(korvel::test::gemmaTokenizer(), korvel::test::gemmaFolder(), gemmaConversations());
}

// The last argument is left out, so this also relies on the generation prompt being added by
// default.
TEST(KORVELRealChatTemplateTests, QwenPromptIDsStartWithMarkers) {
    KORVEL_REQUIRE_FIXTURES();
    const KORVELTokenizer& qwen = korvel::test::qwenTokenizer();
    const auto ids = qwen.applyChatTemplate(json::array({{{"role", "user"}, {"content", "Hi"}}}), nullptr, json{{"enable_thinking", false}});
    const std::vector<std::int32_t> head(ids.begin(), ids.begin() + 1);
    EXPECT_EQ(head, std::vector<std::int32_t>{*qwen.tokenToID("<|im_start|>")});
    // The generation prompt closes an empty thought when thinking is off.
    const std::string tail = qwen.decode(std::span(ids).last(6));
    // Exactly six ids have to decode to this text, so a change in how the prompt is split into
    // tokens fails here even if the text stays the same.
    EXPECT_EQ(tail, "assistant\n<think>\n\n</think>\n\n");
}

// Builds a folder from the Qwen files without a template, then adds a template file and loads the
// folder again.
TEST(KORVELRealChatTemplateTests, FolderWithoutTemplateRaisesMissingTemplate) {
    KORVEL_REQUIRE_FIXTURES();
    test::TemporaryFolder folder;
    std::filesystem::copy_file(korvel::test::qwenFolder() / "tokenizer.json", folder / "tokenizer.json");
    json configuration = json::parse(readWholeFile(korvel::test::qwenFolder() / "tokenizer_config.json"));
    // Only the template is removed; the rest of the configuration stays, so loading and encoding
    // still have what they need.
    configuration.erase("chat_template");
    test::writeFile(folder / "tokenizer_config.json", configuration.dump());
    const KORVELTokenizer tokenizer = KORVELTokenizer::load(folder.path());
    EXPECT_FALSE(tokenizer.hasChatTemplate());
    // A missing template does not get in the way of encoding: the marker still becomes a single
    // id. The error appears only when a template is applied.
    EXPECT_EQ(tokenizer.encode("<|im_start|>"), std::vector<std::int32_t>{151644});
    try {
        tokenizer.applyChatTemplate(json::array({{{"role", "user"}, {"content", "Hi"}}}), nullptr, nullptr);
        FAIL() << "expected the missing-template error";
    } catch (const KORVELTokenizerError& error) {
        EXPECT_EQ(error.kind(), KORVELTokenizerError::Kind::missingChatTemplate);
        EXPECT_EQ(error.description(), "The model’s tokenizer has no chat template.");
    }

    // chat_template.jinja beside the files takes precedence over the configuration.
    test::writeFile(folder / "chat_template.jinja", "{% for m in messages %}[{{ m.role }}]{% endfor %}");
    // The first tokenizer was loaded before the template file was written, so the folder is loaded
    // afresh. One user message then gives one bracketed role.
    const KORVELTokenizer withFile = KORVELTokenizer::load(folder.path());
    EXPECT_EQ(withFile.renderChatTemplate(json::array({{{"role", "user"}, {"content", "Hi"}}}), nullptr, nullptr), "[user]");
}

}  // namespace
}  // namespace korvel
