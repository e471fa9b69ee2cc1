/*
 * Checks how userInput turns a prompt, resolved media, optional instructions and an optional JSON
 * context into a models::UserInput. The first test covers the message order and what stays unset
 * when an option is absent; the second covers how a mixed media list is split by kind. Both read
 * the prompt with std::get, which throws unless the variant holds a list of chat messages.
 */
#include <gtest/gtest.h>

#include "KORVELRuntimeEngine/RuntimeUserInput.h"

namespace korvel::runtime {
namespace {

ResolvedMedia media(KORVELMediaKind kind, std::string file) {
    ResolvedMedia item;
    item.reference.kind = kind;
    item.url = "/store/" + file;
    return item;
}

// Reads items as variants: std::get throws when an item does not hold a filesystem path, so a
// comparison of the result also checks that local files are passed as paths.
std::vector<std::string> paths(const auto& items) {
    std::vector<std::string> result;
    for (const auto& item : items) result.push_back(std::get<std::filesystem::path>(item).string());
    return result;
}

TEST(RuntimeUserInput, InstructionsComeFirstAsTheSystemMessage) {
    const JSON context = {{"enable_thinking", false}};
    const models::UserInput input = userInput("Hello", {}, "Be Oska.", context);
    const auto& messages = std::get<std::vector<models::Chat::Message>>(input.prompt);
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0].role, models::Chat::Role::system);
    EXPECT_EQ(messages[0].content, "Be Oska.");
    EXPECT_EQ(messages[1].role, models::Chat::Role::user);
    EXPECT_EQ(messages[1].content, "Hello");
    EXPECT_EQ(input.additionalContext, context);
    EXPECT_FALSE(input.tools);

    // With no instructions there is no system message at all, not an empty one, so the user
    // message is the sole entry.
    const models::UserInput plain = userInput("Hello", {}, std::nullopt, std::nullopt);
    ASSERT_EQ(std::get<std::vector<models::Chat::Message>>(plain.prompt).size(), 1U);
    EXPECT_FALSE(plain.additionalContext);
    EXPECT_EQ(plain.processing, (models::UserInput::Processing{std::nullopt, {48000, 1}, std::nullopt, std::nullopt}));
}

TEST(RuntimeUserInput, MediaKeepTheirOrderWithinEachKindAndPDFsStayBehind) {
    // The kinds are interleaved on purpose: i1 and i2 are separated by a PDF and an audio file,
    // yet must come out adjacent and in that order. d.pdf must appear in none of the three lists.
    const std::vector<ResolvedMedia> items = {
        media(KORVELMediaKind::video, "v1.mp4"), media(KORVELMediaKind::image, "i1.png"), media(KORVELMediaKind::pdf, "d.pdf"),
        media(KORVELMediaKind::audio, "a1.wav"), media(KORVELMediaKind::image, "i2.png"), media(KORVELMediaKind::video, "v2.mp4"),
    };
    const models::UserInput input = userInput("Look", items, "Be brief.", std::nullopt);
    const auto& messages = std::get<std::vector<models::Chat::Message>>(input.prompt);
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_TRUE(messages[0].images.empty());
    EXPECT_EQ(paths(messages[1].images), (std::vector<std::string>{"/store/i1.png", "/store/i2.png"}));
    EXPECT_EQ(paths(messages[1].videos), (std::vector<std::string>{"/store/v1.mp4", "/store/v2.mp4"}));
    EXPECT_EQ(paths(messages[1].audio), (std::vector<std::string>{"/store/a1.wav"}));
    EXPECT_EQ(paths(input.images), paths(messages[1].images));
}

}  // namespace
}  // namespace korvel::runtime
