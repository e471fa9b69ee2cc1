// Preparing a request: the chat template, the context budget and the pictures.

#include <gtest/gtest.h>

#include <algorithm>

#include "BrightArcExecutorTestSupport.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELMediaFixtures/MediaFixtures.h"
#include "KORVELPDFFixtures/PDFFixtures.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel::brightarc::test {
namespace {

using korvel::test::thrownError;
using Progress = std::vector<RuntimeRequestProgress>;

// Runs `operation` and gives the code of the KORVELFlashError it threw, or nullopt when there was
// none. An empty optional equals no string, so a request that is wrongly accepted fails the
// comparison with the expected code.
template <class Operation>
std::optional<std::string> refusal(Operation&& operation) {
    const auto error = thrownError<KORVELFlashError>(operation);
    return error ? std::optional(error->code) : std::nullopt;
}

// Collects progress reports behind a mutex, so that a report may arrive on another thread than the
// one reading the list. The callback keeps a bare pointer to the log, which therefore has to
// outlive the preparation it is passed to.
class ProgressLog {
public:
    KORVELFlashExecutor::ProgressCallback callback() {
        // The body is a coroutine that reaches `this` through the closure, so the callback object
        // must stay alive until the returned task is done. Nothing suspends while the lock is
        // held, hence it is released on the thread that took it.
        return [this](RuntimeRequestProgress progress) -> Task<void> {
            const std::lock_guard lock(mutex_);
            seen_.push_back(progress);
            co_return;
        };
    }
    // (completed, total) of every report, all of stage `preparingDocument`.
    std::vector<std::pair<std::int64_t, std::int64_t>> units() const {
        const std::lock_guard lock(mutex_);
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        for (const auto& progress : seen_) {
            EXPECT_EQ(progress.stage, RuntimeRequestProgressStage::preparingDocument);
            out.emplace_back(progress.completedUnits, progress.totalUnits);
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    Progress seen_;
};

struct KORVELFlashPreparationTests : ::testing::Test {
    TaskRunner runner;
    korvel::test::TemporaryFolder files;

    // The context length goes into the checkpoint options the fixture is built from, so a test can
    // bring the limit within reach by asking for a small one, such as 4096.
    std::shared_ptr<KORVELFlashNativeExecutor> executor(std::int64_t context = 262144) {
        fixtures::BrightArcExecutorCheckpointOptions options;
        options.contextTokens = context;
        const ExecutorFixture& fixture = executorFixture(options);
        return makeExecutor(runner, fixture, fixtureOptions(fixture));
    }

    // Waits for a preparation with no configuration and thinking off, which is the state
    // `rendered` assumes as well; a test that needs a configuration calls the executor itself. An
    // error thrown while preparing comes out of `await`, where `refusal` can pick it up.
    std::shared_ptr<const KORVELFlashPrepared> prepare(KORVELFlashNativeExecutor& executor, std::string prompt,
                                                       std::vector<KORVELFlashMedia> media = {},
                                                       std::optional<std::string> instructions = std::nullopt,
                                                       std::shared_ptr<KORVELFlashCancellation> cancellation = nullptr,
                                                       KORVELFlashExecutor::ProgressCallback onProgress = {}) {
        const auto prepared = runner.await(executor.prepare(std::move(prompt), std::move(media), std::nullopt, false, std::move(instructions),
                                                            std::move(cancellation), std::move(onProgress)));
        return std::dynamic_pointer_cast<const KORVELFlashPrepared>(prepared);
    }

    KORVELFlashMedia file(KORVELMediaKind kind, const std::string& name, const std::vector<std::uint8_t>& bytes) {
        writeFileAtomically(files / name, std::string(bytes.begin(), bytes.end()));
        KORVELFlashMedia media;
        media.reference.kind = kind;
        media.reference.byteCount = bytes.size();
        media.url = files / name;
        return media;
    }
    KORVELFlashMedia image(const std::string& name, int width, int height) {
        media::test::PNGSpec picture;
        picture.width = width;
        picture.height = height;
        return file(KORVELMediaKind::image, name, media::test::makePNG(picture));
    }
    KORVELFlashMedia textPDF(const std::string& name) {
        KORVELFlashMedia media = file(KORVELMediaKind::pdf, name, pdf::test::makePDF({{612, 792, "Alpha words", false}}));
        media.reference.pdfProcessingPlan = KORVELPDFProcessingPlan{KORVELPDFProcessingMode::text, 1, {1}, {}};
        return media;
    }

    // The template's rendering of `messages` with thinking off and no tools.
    static std::vector<std::int32_t> rendered(const KORVELFlashNativeExecutor& executor, const std::vector<JSON>& messages) {
        // The template context comes from a request decoded without a configuration and with
        // thinking off, as in `prepare`, so a difference in tokens points to the messages and not
        // to the settings.
        return executor.native().tokenizer()->applyChatTemplate(
            nlohmann::ordered_json(messages), nullptr,
            nlohmann::ordered_json(KORVELFlashRequest::decode(std::nullopt, false, {}).templateContext()));
    }
};

TEST_F(KORVELFlashPreparationTests, TextTurnsAreTheTemplateRendering) {
    const auto flash = executor();
    ProgressLog progress;
    const auto plain = prepare(*flash, "Hello there", {}, std::nullopt, nullptr, progress.callback());
    // Without attachments there is no report at all, not even 0 of 0.
    EXPECT_TRUE(progress.units().empty());
    EXPECT_EQ(plain->tokens, rendered(*flash, {JSON{{"role", "user"}, {"content", "Hello there"}}}));
    EXPECT_TRUE(plain->mediaInputs.empty());
    EXPECT_FALSE(plain->mediaPrompt);
    EXPECT_FALSE(plain->request.generation->enableThinking);

    const auto instructed = prepare(*flash, "Hello there", {}, "Be brief.");
    EXPECT_EQ(instructed->tokens, rendered(*flash, {JSON{{"role", "system"}, {"content", "Be brief."}},
                                                    JSON{{"role", "user"}, {"content", "Hello there"}}}));

    // A text-only PDF joins the content into one string.
    const auto withPDF = prepare(*flash, "Summarise.", {textPDF("notes.pdf")});
    const std::string decoded = flash->native().tokenizer()->decode(withPDF->tokens);
    EXPECT_NE(decoded.find("Alpha words"), std::string::npos);
    EXPECT_NE(decoded.find("\nSummarise.<|im_end|>"), std::string::npos);
    EXPECT_TRUE(withPDF->mediaInputs.empty());
}

// The template renders a tool as the caller wrote it: "type" before "function", the function's
// name, description and parameters in that order, and the schema's members unsorted.
TEST_F(KORVELFlashPreparationTests, ToolsReachTheTemplateInTheCallersKeyOrder) {
    const auto flash = executor();
    // The tool's members are sorted here, description before name, yet the checks below want the
    // name first: that order comes from the way the tool is rebuilt for the template. Inside
    // `parametersJSON` the unsorted `unit` before `city` has to survive.
    const std::string configuration =
        R"({"tools":[{"description":"Looks it up.","name":"weather","parametersJSON":)"
        R"("{\"type\":\"object\",\"properties\":{\"unit\":{\"type\":\"string\"},\"city\":{\"type\":\"string\"}},\"additionalProperties\":false}"}]})";
    const auto prepared = std::dynamic_pointer_cast<const KORVELFlashPrepared>(runner.await(
        flash->prepare("Hi", {}, RuntimeBrightArcRequest::make(configuration), false, std::nullopt, nullptr, {})));
    ASSERT_TRUE(prepared);
    const std::string prompt = flash->native().tokenizer()->decode(prepared->tokens);
    const auto at = [&](std::string_view text) { return prompt.find(text); };
    ASSERT_NE(at("\"unit\""), std::string::npos) << prompt;
    EXPECT_LT(at("\"type\""), at("\"function\"")) << prompt;
    EXPECT_LT(at("\"name\""), at("\"description\"")) << prompt;
    EXPECT_LT(at("\"description\""), at("\"parameters\"")) << prompt;
    EXPECT_LT(at("\"unit\""), at("\"city\"")) << prompt;
    EXPECT_LT(at("\"properties\""), at("\"additionalProperties\"")) << prompt;
}

TEST_F(KORVELFlashPreparationTests, ThePromptMustEndBelowTheContext) {
    constexpr std::int64_t context = 4096;
    const auto flash = executor(context);
    // One token per character: the rendering of an empty prompt plus the prompt's length.
    const auto overhead = static_cast<std::int64_t>(prepare(*flash, "")->tokens.size());
    // With an overhead of, say, 10 tokens this makes 4096 - 1 - 10 = 4085 characters and a prompt
    // of 4095 tokens, the longest accepted. One more character reaches 4096 and is refused, since
    // the prompt has to stay below the context.
    const std::string fits(static_cast<std::size_t>(context - 1 - overhead), 'a');
    EXPECT_EQ(static_cast<std::int64_t>(prepare(*flash, fits)->tokens.size()), context - 1);
    EXPECT_EQ(refusal([&] { prepare(*flash, fits + "a"); }), "context_exceeded");
}

TEST_F(KORVELFlashPreparationTests, PicturesShareTheContextLeftAfterTheText) {
    constexpr std::int64_t context = 4096;
    const auto flash = executor(context);
    const std::vector<KORVELFlashMedia> big{image("a.png", 2048, 2048), image("b.png", 2048, 2048), image("c.png", 2048, 2048)};
    // Three markers in the rendering; the text is sized so the pictures get 3,000 tokens together.
    const auto emptyRendering = [&](const std::vector<KORVELFlashMedia>& media) {
        std::vector<JSON> items;
        for (std::size_t i = 0; i < media.size(); ++i) items.push_back(JSON{{"type", "image"}});
        items.push_back(JSON{{"type", "text"}, {"text", ""}});
        return static_cast<std::int64_t>(rendered(*flash, {JSON{{"role", "user"}, {"content", items}}}).size());
    };
    // The three markers are replaced by the pictures' tokens, so they are added back: 4096 + 3 - 1
    // - 3000 = 1098 tokens of text with markers, 1095 without. 1095 plus 3000 gives 4095, the
    // longest prompt the context allows.
    const std::int64_t textTokens = context + 3 - 1 - 3000;
    const std::string prompt(static_cast<std::size_t>(textTokens - emptyRendering(big)), 'a');

    const auto shared = prepare(*flash, prompt, big);
    ASSERT_EQ(shared->mediaInputs.size(), 3u);
    ASSERT_TRUE(shared->mediaPrompt);
    const std::int64_t first = shared->mediaInputs[0].visualTokenCount();
    // An even split gives the first picture 3000 / 3 = 1000 tokens. The lower bound leaves it room
    // to use a little less than its share.
    EXPECT_LE(first, 1000);
    EXPECT_GT(first, 900);
    std::int64_t visual = 0;
    for (const auto& input : shared->mediaInputs) visual += input.visualTokenCount();
    EXPECT_LE(visual, 3000);
    EXPECT_EQ(static_cast<std::int64_t>(shared->tokens.size()), textTokens - 3 + visual + 0);
    // One 248056 stands in the prompt for each visual token, while 248053 and 248054 occur once
    // per picture.
    EXPECT_EQ(std::count(shared->tokens.begin(), shared->tokens.end(), 248056), visual);
    EXPECT_EQ(std::count(shared->tokens.begin(), shared->tokens.end(), 248053), 3);
    EXPECT_EQ(std::count(shared->tokens.begin(), shared->tokens.end(), 248054), 3);
    std::vector<std::int64_t> expanded(shared->tokens.begin(), shared->tokens.end());
    EXPECT_EQ(shared->mediaPrompt->tokenIDs, expanded);

    // A small first picture leaves more for the next.
    const std::vector<KORVELFlashMedia> smallFirst{image("d.png", 64, 64), image("e.png", 2048, 2048), image("f.png", 2048, 2048)};
    // The same text fits, as there are three markers again. With under 100 tokens spent on the
    // first picture, more than 2900 remain for two, about 1450 each; the check asks for more than
    // the 1000 that a fixed third would allow.
    const auto uneven = prepare(*flash, prompt, smallFirst);
    ASSERT_EQ(uneven->mediaInputs.size(), 3u);
    EXPECT_LT(uneven->mediaInputs[0].visualTokenCount(), 100);
    EXPECT_GT(uneven->mediaInputs[1].visualTokenCount(), 1000);
}

TEST_F(KORVELFlashPreparationTests, ReportsEachAttachmentAndStopsWhereAsked) {
    const auto flash = executor();
    ProgressLog progress;
    const auto prepared = prepare(*flash, "Look.", {image("a.png", 64, 64), textPDF("b.pdf"), image("c.png", 64, 96)}, std::nullopt, nullptr,
                                  progress.callback());
    // Three attachments give four reports: one before the first and one after each. The PDF counts
    // here although it yields text, so `mediaInputs` holds just the two pictures.
    EXPECT_EQ(progress.units(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(prepared->mediaInputs.size(), 2u);

    KORVELFlashMedia audio;
    audio.reference.kind = KORVELMediaKind::audio;
    audio.reference.byteCount = 10;
    // The file is not written, and the expected code names the kind of attachment, not a failed
    // read. A valid picture ahead of it does not save the request.
    audio.url = files / "missing.m4a";
    EXPECT_EQ(refusal([&] { prepare(*flash, "Listen.", {image("d.png", 64, 64), audio}); }), "audio_unsupported");

    // The unreachable `co_return` makes the lambda a coroutine. Without it the body would be a
    // plain function, and the error would leave the call itself instead of travelling through the
    // task that is awaited.
    const KORVELFlashExecutor::ProgressCallback failing = [](RuntimeRequestProgress) -> Task<void> {
        throw KORVELFlashError("sink_gone");
        co_return;
    };
    EXPECT_EQ(refusal([&] { prepare(*flash, "Look.", {image("g.png", 64, 64)}, std::nullopt, nullptr, failing); }), "sink_gone");

    // Cancelled before the preparation starts, so even a request without attachments must notice
    // it. It surfaces as a CancellationError, a type that `refusal` does not look for.
    const auto cancelled = std::make_shared<KORVELFlashCancellation>();
    cancelled->cancel();
    EXPECT_TRUE(thrownError<CancellationError>([&] { prepare(*flash, "Hi", {}, std::nullopt, cancelled); }));
}

}  // namespace
}  // namespace korvel::brightarc::test
