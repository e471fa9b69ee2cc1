/*
 * Checks the form for Bright-Arc request options at three levels: the functions that parse and
 * print the JSON document, the controller that holds a draft and has it validated, and the sheet
 * of widgets over that controller. An edit puts the controller into the checking state; after a
 * quiet delay on the main executor the canonicaliser runs on the validation executor, and its
 * result returns to main. Both executors move only when told, so settle() runs the whole chain and
 * some tests stop between its steps. The fixture's actions collect written texts, saved requests
 * and cancels for the assertions.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "KORVELCore/Foundation/CanonicalJSON.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELCore/Runtime/RuntimeContractError.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "Support/Artifacts.h"
#include "Views/Workspace/BrightArcConfigurationController.h"
#include "Views/Workspace/BrightArcConfigurationDocument.h"
#include "Views/Workspace/BrightArcConfigurationView.h"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;
using Status = BrightArcConfigurationController::Status;

namespace {

// The validation executor, counting the jobs it is given: each check that reaches the
// canonicaliser posts exactly one.
class CountingExecutor final : public Executor {
public:
    // The count rises when a job is handed over, not when it runs, so a test can see that a check
    // has started while its job still waits in inner.
    void post(Job job) override {
        ++posts;
        inner.post(std::move(job));
    }
    // Timers go straight through without being counted, which keeps posts a count of the jobs
    // given to post() alone.
    TimerHandle postAt(TimePoint deadline, Job job) override { return inner.postAt(deadline, std::move(job)); }
    bool isCurrent() const override { return inner.isCurrent(); }
    TimePoint now() const override { return inner.now(); }

    // Public so that the tests can run the waiting jobs themselves.
    TestExecutor inner;
    std::size_t posts = 0;
};

// Returns a reference into the shared table, not a copy. A misspelt key throws, so it ends the
// test with an error and does not quietly pick another field.
const BrightArcNumericField& field(std::string_view key) {
    for (const BrightArcNumericField& candidate : brightArcNumericFields) {
        if (candidate.key == key) return candidate;
    }
    throw std::logic_error("no such field");
}

// A presenter with a virtual clock: the main executor waits, the validation executor runs the
// canonicaliser only when the test says so.
class BrightArcOptions : public ::testing::Test {
protected:
    // Checks cancelled when a test's controller went end on the executors' next turn.
    void TearDown() override {
        // The test body's controllers are already destroyed here, while the fixture's executors
        // and vectors still exist. Main is run on both sides of validation, because work on either
        // executor can leave a follow-up on the other.
        main.runUntilIdle();
        validation.inner.runUntilIdle();
        main.runUntilIdle();
    }

    // Opens a controller without any widgets. Its actions and executors belong to the fixture,
    // which outlives it.
    std::unique_ptr<BrightArcConfigurationController> open(const std::string& text) {
        return std::make_unique<BrightArcConfigurationController>(text, actions(), main, validation);
    }

    // The three callbacks are, in order, writing the configuration text, saving the request and
    // cancelling. They capture the fixture, so several controllers in one test add to the same
    // records.
    BrightArcConfigurationController::Actions actions() {
        return {[this](const std::string& text) { written.push_back(text); },
                [this](const RuntimeBrightArcRequest& request) { saved.push_back(request); }, [this] { ++cancels; }};
    }

    // 150 ms of quiet, the canonicaliser, and its result back on the main thread.
    void settle() {
        // Each step makes the work for the next: the elapsed delay posts the check, the check
        // posts its result, and the last run delivers it. Leaving out the last one would keep the
        // status at checking.
        main.advance(BrightArcConfigurationController::checkDelay);
        validation.inner.runUntilIdle();
        main.runUntilIdle();
    }

    // Comparing parsed values keeps a test independent of spacing and key order. The draft has to
    // be readable JSON for this, so tests with a broken draft compare draftJSON() directly.
    static JSON document(const BrightArcConfigurationController& controller) { return readJSON(controller.draftJSON()); }

    TestExecutor main;
    CountingExecutor validation;
    std::vector<std::string> written;
    std::vector<RuntimeBrightArcRequest> saved;
    int cancels = 0;
};

}  // namespace

TEST_F(BrightArcOptions, EmptyOptionsShowEveryFallbackAndSaveAsTheyAreAfterTheCheck) {
    BrightArcConfigurationView sheet("{}", actions(), main, validation);
    BrightArcConfigurationController& controller = sheet.controller();
    // The fallbacks exist only in the controls. The draft stays the empty object, so showing a
    // default does not turn it into a chosen value.
    EXPECT_EQ(controller.draftJSON(), "{}");
    std::vector<std::string> shown;
    for (std::size_t index = 0; index < brightArcNumericFields.size(); ++index) shown.push_back(sheet.numericEdit(index)->text().toStdString());
    shown.push_back(sheet.stopEdit()->text().toStdString());
    // Eight numeric fields in table order, then the stop list. The empty text belongs to a field
    // that has no fallback number.
    EXPECT_EQ(shown, (std::vector<std::string>{"1", "0.95", "64", "0", "", "1", "0", "0", "[]"}));
    EXPECT_EQ(sheet.reasoningEffortPicker()->currentText(), "Extra high");
    EXPECT_FALSE(sheet.reasoningEffortPicker()->isEnabled());
    EXPECT_FALSE(sheet.enableThinkingToggle()->isChecked());
    EXPECT_TRUE(sheet.preserveThinkingToggle()->isChecked());

    EXPECT_EQ(controller.status(), Status::checking);
    EXPECT_FALSE(sheet.saveButton()->isEnabled());
    // One millisecond short of the delay. Running both executors here proves that no check was
    // waiting, and the zero posts show that the timer has not fired; the single millisecond below
    // then completes the 150.
    main.advance(149ms);
    validation.inner.runUntilIdle();
    main.runUntilIdle();
    EXPECT_EQ(validation.posts, 0u);
    EXPECT_EQ(controller.status(), Status::checking);
    main.advance(1ms);
    validation.inner.runUntilIdle();
    main.runUntilIdle();
    EXPECT_EQ(controller.status(), Status::accepted);
    EXPECT_TRUE(sheet.saveButton()->isEnabled());

    sheet.saveButton()->click();
    // Saving writes the options without the displayed fallbacks, so an untouched form is stored as
    // "{}".
    EXPECT_EQ(written, (std::vector<std::string>{"{}"}));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].configurationJSON, "{}");
}

TEST_F(BrightArcOptions, TurningThinkingOffRemovesTheEffortAndDisablesThePicker) {
    BrightArcConfigurationView sheet(R"({"enableThinking":true,"reasoningEffort":"low","tools":[]})", actions(), main, validation);
    EXPECT_TRUE(sheet.reasoningEffortPicker()->isEnabled());
    EXPECT_EQ(sheet.reasoningEffortPicker()->currentText(), "Low");
    // Pretty-printed with sorted keys from the start.
    EXPECT_EQ(sheet.controller().draftJSON(), "{\n  \"enableThinking\": true,\n  \"reasoningEffort\": \"low\",\n  \"tools\": []\n}");

    // Switching thinking off takes reasoningEffort out of the document but leaves tools alone,
    // since only the keys tied to the control change.
    sheet.enableThinkingToggle()->click();
    EXPECT_EQ(document(sheet.controller()), JSON::parse(R"({"enableThinking":false,"tools":[]})"));
    EXPECT_FALSE(sheet.reasoningEffortPicker()->isEnabled());

    sheet.enableThinkingToggle()->click();
    // The removed "low" does not return. The key stays absent and the picker shows its fallback
    // until a new choice is made.
    EXPECT_EQ(document(sheet.controller()), JSON::parse(R"({"enableThinking":true,"tools":[]})"));
    EXPECT_TRUE(sheet.reasoningEffortPicker()->isEnabled());
    EXPECT_EQ(sheet.reasoningEffortPicker()->currentText(), "Extra high");
    sheet.reasoningEffortPicker()->setCurrentIndex(1);
    // Setting the index from code does not send activated, which Qt reserves for a choice by the
    // user, so the test emits it by hand. Index 1 is stored as "medium".
    emit sheet.reasoningEffortPicker()->activated(1);
    EXPECT_EQ(document(sheet.controller())["reasoningEffort"], "medium");
    settle();
    EXPECT_TRUE(sheet.controller().isValid());
}

TEST_F(BrightArcOptions, NumericFieldsStoreNumbersAndKeepTypedTextThatTheCheckRefuses) {
    BrightArcConfigurationView sheet("{}", actions(), main, validation);
    QLineEdit* temperature = sheet.numericEdit(0);
    // The field shows its fallback "1". Selecting it first makes the typing replace it; otherwise
    // the text would become a mix of both.
    temperature->selectAll();
    QTest::keyClicks(temperature, QStringLiteral("abc"));
    EXPECT_EQ(temperature->text(), "abc");
    // Text that is not a number is stored as a JSON string. The draft stays valid JSON and keeps
    // what was typed, and the check is what refuses it.
    EXPECT_NE(sheet.controller().draftJSON().find("\"temperature\": \"abc\""), std::string::npos);
    settle();
    EXPECT_EQ(sheet.controller().status(), Status::refused);
    EXPECT_EQ(sheet.failureLabel()->text().toStdString(), BrightArcConfigurationController::invalidConfigurationMessage);
    // The sheet is not shown in this test, so isVisible() would be false for every child.
    // isVisibleTo asks whether the label would appear if the sheet did.
    EXPECT_TRUE(sheet.failureLabel()->isVisibleTo(&sheet));
    EXPECT_FALSE(sheet.saveButton()->isEnabled());

    struct Case {
        std::string_view key;
        std::string typed;
        JSON stored;  // null: the key is absent
        bool accepted;
    };
    // Storing and accepting are separate steps: -3 becomes a number and is still refused as a
    // seed, while "5.0" and " 5" stay strings for topK. The long seed is the largest unsigned
    // 64-bit value, which a double could not hold exactly. Empty or blank text removes the key.
    const Case cases[] = {
        {"temperature", "0.5", 0.5, true},
        {"temperature", "inf", "inf", false},
        {"topK", " 5", " 5", false},
        {"topK", "5", 5, true},
        {"topK", "5.0", "5.0", false},
        {"seed", "18446744073709551615", 18446744073709551615ull, true},
        {"seed", "-3", -3, false},
        {"seed", "", nullptr, true},
        {"minP", " \t", nullptr, true},
    };
    BrightArcConfigurationController& controller = sheet.controller();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " <" + c.typed + ">");
        // Starting each case from the same raw text clears what the previous case typed. It also
        // sets minP and seed, so the blank cases prove a removal and not just a key that was never
        // there.
        controller.editRawText(R"({"minP": 0.1, "seed": 7})");
        controller.setNumericText(field(c.key), c.typed);
        // The field returns the text exactly as typed, blanks included, even where the document
        // holds a number or no key at all.
        EXPECT_EQ(controller.numericText(field(c.key)), c.typed);
        const JSON stored = document(controller);
        if (c.stored.is_null()) {
            EXPECT_FALSE(stored.contains(std::string(c.key)));
        } else {
            EXPECT_EQ(stored.at(std::string(c.key)), c.stored);
        }
        settle();
        EXPECT_EQ(controller.isValid(), c.accepted);
    }
}

TEST_F(BrightArcOptions, StopStringsAreCheckedAsTheCanonicaliserCountsThem) {
    struct Case {
        std::string typed;
        bool storedAsText;
        bool accepted;
    };
    // Text that parses as JSON is stored as the array it describes, even when the check then
    // refuses it for five entries or for an empty string. END without quotes is not JSON, so it is
    // kept as a string and refused.
    const Case cases[] = {
        {R"(["\n\n", "END"])", false, true},
        {R"(["a", "b", "c", "d", "e"])", false, false},
        {R"([""])", false, false},
        {"END", true, false},
    };
    auto controller = open("{}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        controller->setStopText(c.typed);
        const JSON stop = document(*controller).at("stop");
        EXPECT_EQ(stop.is_string(), c.storedAsText);
        settle();
        EXPECT_EQ(controller->isValid(), c.accepted);
        // A stored array is read back in canonical form, so the space typed after a comma is gone,
        // while text that was not JSON comes back as typed.
        EXPECT_EQ(controller->stopText(), c.storedAsText ? c.typed : canonicalJSONText(readJSON(c.typed)));
    }
}

TEST_F(BrightArcOptions, ButtonsAndTheRawEditorRewriteTheSameDocument) {
    // parametersJSON is itself JSON text inside a string, hence the escaped quotes.
    auto controller = open(R"({"tools":[{"name":"lookup","description":"Finds a word","parametersJSON":"{\"type\":\"object\"}"}]})");
    controller->useJSONObjectOutput();
    EXPECT_EQ(document(*controller).at("responseFormat"), JSON::parse(R"({"kind":"json_object"})"));
    settle();
    // An active tool together with a JSON answer format is refused, although each part of the
    // document is well formed.
    EXPECT_EQ(controller->status(), Status::refused);
    controller->usePlainTextOutput();
    // Plain text output is expressed by the absence of responseFormat, so the key is removed and
    // not set to another kind.
    EXPECT_FALSE(document(*controller).contains("responseFormat"));
    // Unknown to every basic control, the tools stay.
    EXPECT_EQ(document(*controller).at("tools").size(), 1u);

    // A raw edit forgets what was typed into the numeric fields.
    controller->setNumericText(field("temperature"), "abc");
    controller->editRawText(R"({"temperature": 0.25})");
    EXPECT_EQ(controller->numericText(field("temperature")), "0.25");
    // The kept typing has to be emptied as well. Otherwise the old "abc" would go on hiding the
    // 0.25 that the raw edit put into the document.
    EXPECT_TRUE(controller->numericDrafts().empty());

    // Format JSON pretty-prints JSON and leaves anything else as it is.
    controller->formatJSON();
    EXPECT_EQ(controller->draftJSON(), "{\n  \"temperature\": 0.25\n}");
    controller->editRawText("{\"temperature\": ");
    // The raw text is unfinished, so there is no object to write the value into. The draft stays
    // as it is, and the field falls back to "1" without keeping the typed 0.7.
    controller->setNumericText(field("temperature"), "0.7");
    EXPECT_EQ(controller->draftJSON(), "{\"temperature\": ");
    EXPECT_EQ(controller->object(), nullptr);
    controller->formatJSON();
    EXPECT_EQ(controller->draftJSON(), "{\"temperature\": ");
    EXPECT_EQ(controller->numericText(field("temperature")), "1");
    settle();
    EXPECT_EQ(controller->currentFailure(), std::string(BrightArcConfigurationController::invalidConfigurationMessage));

    // Restoring replaces the whole draft, so it also works when the text cannot be parsed.
    controller->restoreDefaultOptions();
    EXPECT_EQ(controller->draftJSON(), "{}");
}

TEST_F(BrightArcOptions, OnlyTheLastOfABurstOfEditsReachesTheCanonicaliser) {
    auto controller = open("{}");
    // Each edit restarts the 150 ms delay, so edits 50 ms apart never let it run out. After 250 ms
    // in all no check has been posted, and settling then posts one, for the last value, 5.
    for (int step = 1; step <= 5; ++step) {
        controller->setNumericText(field("topK"), std::to_string(step));
        main.advance(50ms);
        validation.inner.runUntilIdle();
        main.runUntilIdle();
    }
    EXPECT_EQ(validation.posts, 0u);
    settle();
    EXPECT_EQ(validation.posts, 1u);
    EXPECT_TRUE(controller->isValid());
    // checkedDraft names the text that the result belongs to. It has to match the present draft,
    // or the acceptance would say nothing about what would be saved.
    EXPECT_EQ(controller->checkedDraft(), controller->draftJSON());
}

TEST_F(BrightArcOptions, AResultAppliesOnlyToTheDraftItChecked) {
    auto controller = open(R"({"temperature": 0.5})");
    // Only the delay runs out here. The job is posted but not run, which leaves the first check in
    // progress for the next edit to overtake.
    main.advance(150ms);
    ASSERT_EQ(validation.posts, 1u);
    // A newer draft while the canonicaliser runs: the older result must not land.
    controller->editRawText(R"({"temperature": 9})");
    validation.inner.runUntilIdle();
    main.runUntilIdle();
    // The first draft's result has come back by now, yet the status is still checking and no
    // request is stored, because the draft has changed since that check began.
    EXPECT_EQ(controller->status(), Status::checking);
    EXPECT_FALSE(controller->acceptedRequest().has_value());
    settle();
    EXPECT_EQ(controller->status(), Status::refused);

    // Closing the sheet ends its check without effect.
    controller->editRawText("{}");
    // Dismissed before the delay ends, so the check is never posted: the count stays at two, one
    // for each of the earlier drafts, and the status does not leave checking.
    controller->dismiss();
    settle();
    EXPECT_EQ(controller->status(), Status::checking);
    EXPECT_EQ(validation.posts, 2u);

    // So does destroying it while the canonicaliser runs.
    auto other = open("{}");
    main.advance(150ms);
    // The posted job now runs after its controller is gone. No assertion follows; the test passes
    // by getting through both runs without touching the destroyed object.
    other.reset();
    validation.inner.runUntilIdle();
    main.runUntilIdle();
}

TEST(BrightArcConfigurationController, ValidationMessagesFollowTheErrorKind) {
    struct Case {
        std::exception_ptr error;
        std::string_view message;
    };
    // The message is chosen by the error's type and code. Two different codes share the complexity
    // text, while a JSON syntax error and a contract error both end in the general message.
    const Case cases[] = {
        {std::make_exception_ptr(KORVELFlashError("schema_memory_unavailable")), BrightArcConfigurationController::memoryUnavailableMessage},
        {std::make_exception_ptr(KORVELFlashError("schema_complexity_exceeded")), BrightArcConfigurationController::tooComplexMessage},
        {std::make_exception_ptr(KORVELFlashError("grammar_state_limit")), BrightArcConfigurationController::tooComplexMessage},
        {std::make_exception_ptr(KORVELFlashError("json_number_outside_supported_range")), BrightArcConfigurationController::numberRangeMessage},
        {std::make_exception_ptr(KORVELFlashError("unsupported_keyword")), BrightArcConfigurationController::unsupportedSchemaMessage},
        {std::make_exception_ptr(JSONReaderError(JSONReaderError::Kind::syntax, "end of text")),
         BrightArcConfigurationController::invalidConfigurationMessage},
        {std::make_exception_ptr(RuntimeContractError(RuntimeContractError::Case::invalidCommand)),
         BrightArcConfigurationController::invalidConfigurationMessage},
    };
    for (const Case& c : cases) EXPECT_EQ(BrightArcConfigurationController::validationMessage(c.error), c.message);
    // The loop above compares against the constants themselves, so it would not notice a change of
    // wording. These checks pin the exact texts that the user reads.
    EXPECT_EQ(BrightArcConfigurationController::memoryUnavailableMessage,
              "There is not enough available memory to validate this schema. Free memory and try again.");
    EXPECT_EQ(BrightArcConfigurationController::tooComplexMessage,
              "This schema is too complex to process safely. Simplify its bounds, alternatives or references before saving.");
    EXPECT_EQ(BrightArcConfigurationController::numberRangeMessage,
              "JSON numbers must be within ±9,007,199,254,740,991. Use a string for larger identifiers.");
    EXPECT_EQ(BrightArcConfigurationController::unsupportedSchemaMessage,
              "The schema uses an unsupported or invalid feature. Check its types, required properties and local references "
              "before saving.");
    EXPECT_EQ(BrightArcConfigurationController::invalidConfigurationMessage,
              "Check the configuration before saving. Values must have the expected types and ranges; tools, schemas and "
              "history must be valid JSON.");
}

TEST_F(BrightArcOptions, SavingWritesTheCanonicalTextOnceAndOnlyWhenAccepted) {
    auto controller = open(R"({"stop": ["a/b"], "temperature": 0.5})");
    // No check has finished yet, so this call has no accepted request to save and does nothing.
    controller->save();
    EXPECT_TRUE(saved.empty());
    settle();
    controller->save();
    // The single entry shows that the earlier call wrote nothing. The canonical text has no
    // optional spaces and leaves the slash in "a/b" unescaped, and the saved request carries the
    // same text.
    EXPECT_EQ(written, (std::vector<std::string>{R"({"stop":["a/b"],"temperature":0.5})"}));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].configurationJSON, R"({"stop":["a/b"],"temperature":0.5})");
}

TEST(BrightArcConfigurationDocument, DeepNestingIsLeftAsTextInsteadOfWalkedRecursively) {
    // 100,000 nested arrays could exhaust the stack if each level were a function call.
    // parseObject gives no value for them and pretty returns the input unchanged, while 200 levels
    // still parse, so ordinary nested input is not cut off.
    const std::string deep = "{\"messages\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_FALSE(BrightArcConfigurationDocument::parseObject(deep).has_value());
    EXPECT_EQ(BrightArcConfigurationDocument::pretty(deep), deep);
    const std::string shallow = "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}";
    EXPECT_TRUE(BrightArcConfigurationDocument::parseObject(shallow).has_value());
    // Numbers are printed without rounding noise or a useless fraction: 0.95 stays 0.95, 1.0
    // becomes "1", and the largest unsigned 64-bit integer keeps all its digits.
    EXPECT_EQ(BrightArcConfigurationDocument::decimalText(JSON(0.95)), "0.95");
    EXPECT_EQ(BrightArcConfigurationDocument::decimalText(JSON(1.0)), "1");
    EXPECT_EQ(BrightArcConfigurationDocument::decimalText(JSON(18446744073709551615ull)), "18446744073709551615");
}

TEST_F(BrightArcOptions, TheSheetShowsItsTextsAndAnswersReturnEscapeAndItsPresenter) {
    // A label that cannot be found gives a marker text, so the comparison fails with a readable
    // message and no null pointer is used.
    auto widgetText = [](QWidget& root, const char* name) {
        auto* label = root.findChild<QLabel*>(QString::fromLatin1(name));
        return label != nullptr ? label->text().toStdString() : std::string("<missing>");
    };
    QWidget parent;
    auto presenterActions = actions();
    // The save callback has to exist before the sheet it may dismiss, so it reaches the sheet
    // through this pointer, which is set right after construction and before any save can happen.
    BrightArcConfigurationView* sheetPointer = nullptr;
    // Plays the presenter's success. While false, a request is recorded but the sheet is not
    // dismissed, as after a failed store; setting it to true makes the same callback close the
    // sheet.
    bool presenterStores = false;
    presenterActions.onSave = [&](const RuntimeBrightArcRequest& request) {
        saved.push_back(request);
        if (presenterStores) sheetPointer->dismiss();
    };
    BrightArcConfigurationView sheet("{}", presenterActions, main, validation, &parent);
    sheetPointer = &sheet;
    EXPECT_EQ(sheet.windowTitle(), "Qwen Bright-Arc options");
    EXPECT_EQ(widgetText(sheet, "flash-options-title"), "Qwen Bright-Arc options");
    EXPECT_EQ(widgetText(sheet, "flash-options-summary"),
              "These options apply to this Session\u2019s next requests. Your current prompt is appended after any advanced "
              "conversation history.");
    EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet.minimumSize(), QSize(720, 680));
    EXPECT_EQ(sheet.sizeHint(), QSize(820, 820));
    EXPECT_EQ(sheet.saveButton()->objectName(), "flash-save-options");
    EXPECT_EQ(sheet.saveButton()->text(), "Save options");
    EXPECT_EQ(sheet.cancelButton()->text(), "Cancel");
    EXPECT_EQ(sheet.restoreButton()->text(), "Restore default options");
    EXPECT_EQ(sheet.enableThinkingToggle()->objectName(), "flash-enable-thinking");
    EXPECT_EQ(sheet.configurationEditor()->objectName(), "flash-configuration-json");
    EXPECT_EQ(sheet.advancedDisclosure()->text(), "Tools, structured output and conversation history");

    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    EXPECT_TRUE(sheet.statusLabel()->isVisible());
    EXPECT_EQ(sheet.statusLabel()->text(), "Checking options…");
    // Return does nothing while Save is disabled.
    QTest::keyClick(&sheet, Qt::Key_Return);
    EXPECT_TRUE(saved.empty());
    settle();
    EXPECT_FALSE(sheet.statusLabel()->isVisible());
    QCoreApplication::processEvents();
    saveGrab(sheet, "brightarc-options");

    // A presenter that could not store the request keeps the sheet open and unchanged.
    QTest::keyClick(sheet.numericEdit(0), Qt::Key_Return);
    EXPECT_EQ(saved.size(), 1u);
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_TRUE(sheet.saveButton()->isEnabled());
    EXPECT_EQ(sheet.controller().draftJSON(), "{}");

    // Escape and close() both report a cancel and leave the sheet visible. Closing is the
    // presenter's decision, and this one only counts.
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(sheet.isVisible());
    sheet.close();
    EXPECT_EQ(cancels, 2);
    EXPECT_TRUE(sheet.isVisible());

    // The raw editor behind the disclosure, a refused draft and its warning.
    sheet.advancedDisclosure()->click();
    EXPECT_TRUE(sheet.configurationEditor()->isVisible());
    // A raw edit updates the basic controls at once but makes the earlier acceptance void, so Save
    // is disabled before the new check has even run.
    sheet.configurationEditor()->setPlainText(QStringLiteral("{\n  \"temperature\": 3,\n  \"topK\": 64\n}"));
    EXPECT_EQ(sheet.numericEdit(0)->text(), "3");
    EXPECT_FALSE(sheet.saveButton()->isEnabled());
    settle();
    EXPECT_TRUE(sheet.failureLabel()->isVisible());
    QCoreApplication::processEvents();
    auto* scroll = sheet.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    // Scrolls to the end so that the picture shows the lower part of the form with the raw editor.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    saveGrab(sheet, "brightarc-options-refused");

    // While the draft is not a JSON object the basic controls show fallbacks and change nothing.
    sheet.configurationEditor()->setPlainText(QStringLiteral("[1, 2"));
    // The click would tick the box, but there is no object to write to. The box goes back to its
    // fallback so that it does not show a setting the draft lacks; the stop field below does the
    // same and returns to "[]".
    sheet.enableThinkingToggle()->click();
    EXPECT_FALSE(sheet.enableThinkingToggle()->isChecked());
    sheet.stopEdit()->selectAll();
    QTest::keyClicks(sheet.stopEdit(), QStringLiteral("[\"x\"]"));
    EXPECT_EQ(sheet.stopEdit()->text(), "[]");
    EXPECT_EQ(sheet.controller().draftJSON(), "[1, 2");

    sheet.restoreButton()->click();
    EXPECT_EQ(sheet.controller().draftJSON(), "{}");
    EXPECT_EQ(sheet.configurationEditor()->toPlainText(), "{}");
    EXPECT_EQ(sheet.numericEdit(0)->text(), "1");
    // The restored draft needs its own check before the Save button reacts to a click.
    settle();
    presenterStores = true;
    sheet.saveButton()->click();
    // Two requests in all: the earlier one that left the sheet open and this one, whose callback
    // dismisses it.
    EXPECT_EQ(saved.size(), 2u);
    EXPECT_TRUE(sheet.isDismissed());
    EXPECT_FALSE(sheet.isVisible());
}

TEST_F(BrightArcOptions, TheSheetCarriesEveryTextOfTheFormAsPlainText) {
    BrightArcConfigurationView sheet("{}", actions(), main, validation);
    std::set<std::string> shown;
    // findChildren also returns widgets that are not visible, so the texts are collected without
    // showing the sheet. Plain text format keeps Qt from guessing that a label holds rich text and
    // reading its characters as markup.
    for (const QLabel* label : sheet.findChildren<QLabel*>()) {
        if (label->text().isEmpty()) continue;
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        shown.insert(label->text().toStdString());
    }
    // Push buttons, check boxes and tool buttons all derive from QAbstractButton, so one search
    // covers them.
    for (const QAbstractButton* button : sheet.findChildren<QAbstractButton*>()) shown.insert(button->text().toStdString());
    for (const QGroupBox* group : sheet.findChildren<QGroupBox*>()) shown.insert(group->title().toStdString());
    for (int index = 0; index < sheet.reasoningEffortPicker()->count(); ++index) {
        shown.insert(sheet.reasoningEffortPicker()->itemText(index).toStdString());
    }
    // "Checking options…" can be expected because the check is never settled here, so the sheet is
    // still in its first state.
    const std::vector<std::string> expected{
        "Qwen Bright-Arc options",
        "These options apply to this Session\u2019s next requests. Your current prompt is appended after any advanced "
        "conversation history.",
        "Reasoning", "Enable thinking", "Preserve thinking in conversation history", "Reasoning effort", "Low", "Medium",
        "Extra high",
        "Thinking uses the same output budget as the answer. Showing or exporting reasoning is controlled separately by "
        "your reasoning presentation settings.",
        "Generation", "Temperature", "Top-p", "Top-k", "Min-p", "Seed (optional)", "Repetition penalty", "Frequency penalty",
        "Presence penalty", "Stop strings (JSON array)",
        "Up to four nonempty strings. Use JSON escaping for line breaks, for example [\"\\n\\n\"]. Stop strings are omitted "
        "from the answer.",
        "Temperature 0 selects greedy decoding. Top-k 0 and min-p 0 disable those filters. A repeated seed is not a "
        "guarantee across hardware or runtime versions.",
        "Tools, structured output and conversation history",
        "Edit the complete request configuration below. Basic controls update the same JSON and preserve your advanced "
        "fields.",
        "Tools: tools contains name, description, parametersJSON and strict. JSON output: responseFormat uses kind "
        "json_object or json_schema, with schemaJSON for a schema. Messages are prior system/user/assistant/tool history; "
        "the current composer prompt and attachments are appended as the final user message.",
        "Tool calls are returned as structured results. Tessary does not execute tools: run the requested action yourself "
        "and supply its result through a tool history message with the matching toolCallID.",
        "Use strict: true for token-constrained tool calls, or strict: false for native Qwen tool formatting. Completed "
        "arguments are checked against the supported schema. An active tool and a separate answer schema cannot control "
        "the same response.",
        "Format JSON", "JSON object output", "Plain text output", "Checking options…", "Restore default options", "Cancel",
        "Save options",
    };
    // Only a missing text fails, and it is named in the output. Further texts on the sheet do not
    // matter, so a new label has to be added to the list to be covered.
    for (const std::string& text : expected) EXPECT_TRUE(shown.contains(text)) << text;
}
