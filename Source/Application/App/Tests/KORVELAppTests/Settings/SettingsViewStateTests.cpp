/*
 * Checks the fixed names, titles and lookups of the settings pages, then the loop with which
 * SettingsViewState samples system memory and refreshes the model status. The loop tests use
 * RefreshProbe, which supplies the state's sources and notes when each sample was taken. Time
 * comes from the test executor and moves only when a test advances it, so the expected times are
 * exact. The last test opens settings by name and reads back the selection.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Application/Settings/SettingsCategory.h"
#include "Application/Settings/SettingsTabs.h"
#include "Application/Settings/SettingsViewState.h"
#include "KORVELPlatform/Async/Sleep.h"
#include "KORVELPlatform/Async/TestExecutor.h"

using namespace korvel;
using namespace std::chrono_literals;

namespace {

// Two lookups are compared. The one for opening by name knows the alias "backup" and falls back to
// general for unknown, empty or wrongly cased text, while the raw one returns nothing for text
// that isn't an exact raw value.
TEST(SettingsCategories, OpeningTextsSidebarTitlesAndHeaders) {
    struct Case {
        const char* text;
        SettingsCategory expected;
    };
    for (const Case& c : {Case{"backup", SettingsCategory::maintenance}, Case{"info", SettingsCategory::info},
                          Case{"general", SettingsCategory::general}, Case{"companion", SettingsCategory::companion},
                          Case{"Models", SettingsCategory::general}, Case{"MAINTENANCE", SettingsCategory::general},
                          Case{"nonsense", SettingsCategory::general}, Case{"", SettingsCategory::general}}) {
        EXPECT_EQ(settingsCategoryForName(c.text), c.expected) << c.text;
    }
    EXPECT_FALSE(settingsCategoryFromRaw("backup"));
    EXPECT_FALSE(settingsCategoryFromRaw("Reader"));
    std::vector<std::string> titles;
    // Collects the sidebar titles in listing order and checks that each category survives the trip
    // to its raw value and back.
    for (const SettingsCategory category : allSettingsCategories) {
        titles.emplace_back(sidebarTitleOf(category));
        EXPECT_EQ(settingsCategoryFromRaw(rawValueOf(category)), category);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"General", "Personalisation", "Models", "Client", "Maintenance", "Reader", "Companion",
                                                "Advanced User Options", "About KORVEL"}));
    EXPECT_EQ(pageTitleOf(SettingsCategory::models), "Models");
    EXPECT_EQ(pageSubtitleOf(SettingsCategory::models), "Manage Local models, memory, installation, and retention.");
    EXPECT_EQ(pageSubtitleOf(SettingsCategory::reader), "Configure local text-to-speech playback.");
    // The page heading may differ from the sidebar entry: "Companions" here, "Companion" in the
    // sidebar.
    EXPECT_EQ(pageTitleOf(SettingsCategory::companion), "Companions");
    EXPECT_EQ(pageSubtitleOf(SettingsCategory::info), "");
    EXPECT_EQ(pageSubtitleOf(SettingsCategory::personalisation), "");
}

TEST(SettingsTabs, RawValuesAndTitlesInPickerOrder) {
    EXPECT_EQ(titleOf(ModelsTab::catalogue), "Model Catalogue");
    EXPECT_EQ(modelsTabFromRaw("memory"), ModelsTab::memory);
    // Tab lookups are exact as well: a capital letter here and a trailing space below are both
    // enough for no result.
    EXPECT_FALSE(modelsTabFromRaw("Memory"));
    EXPECT_EQ(titleOf(InfoTab::news), "News & Announcements");
    EXPECT_EQ(infoTabFromRaw("news"), InfoTab::news);
    EXPECT_FALSE(infoTabFromRaw("overview "));
}

TEST(VoiceProfileEditorIdentity, SaveOrRenameWithTheUpperCaseIdentifier) {
    EXPECT_EQ(VoiceProfileEditor::save().identity(), "save");
    // Parsed from lower case, whereas the identity below prints it in upper case. Code that
    // compares identities as text depends on that form.
    const UUID id = *UUID::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    EXPECT_EQ(VoiceProfileEditor::rename(id).identity(), "rename-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    EXPECT_NE(VoiceProfileEditor::rename(id), VoiceProfileEditor::save());
}

// A refresh that takes 500 ms of the executor's clock and records when it started and ended.
struct RefreshProbe {
    TestExecutor executor;
    // When each sample was taken, in milliseconds of the virtual clock.
    std::vector<std::int64_t> samples;
    // Refreshes now in flight, with their highest number beside it. A peak of 1 proves that no two
    // ran at once.
    int outstanding = 0;
    int mostOutstanding = 0;
    // Goes up by one with each sample, so the figure a state shows tells which sample it came
    // from.
    std::uint64_t available = 1000;

    std::int64_t milliseconds() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(executor.now() - start).count();
    }
    // Initialised after the executor, which is declared above it, so the clock can already be
    // read.
    Executor::TimePoint start = executor.now();

    // The callbacks hold a plain pointer to this probe, so the probe must outlive a state that
    // uses them. The tests declare it first for that reason.
    SettingsViewState::Sources sources() {
        SettingsViewState::Sources s;
        s.sampleMemory = [this] {
            samples.push_back(milliseconds());
            return SystemMemorySnapshot{8000, available++};
        };
        s.refreshLocalMemoryStatus = [this]() -> Task<void> { return slowRefresh(this); };
        return s;
    }

    // Takes the probe as a parameter, which is kept in the coroutine's frame while it sleeps.
    static Task<void> slowRefresh(RefreshProbe* probe) {
        ++probe->outstanding;
        probe->mostOutstanding = std::max(probe->mostOutstanding, probe->outstanding);
        // Counts down in a destructor, so the count also drops when the coroutine is ended in
        // mid-sleep and never reaches its last line.
        struct Done {
            RefreshProbe* probe;
            ~Done() { --probe->outstanding; }
        } done{probe};
        co_await sleep(500ms);
    }
};

TEST(SettingsViewStateRefresh, SamplesEveryTwoSecondsAfterEachRefreshAndStopsWhenAsked) {
    RefreshProbe probe;
    SettingsViewState state(probe.executor, probe.sources());
    ASSERT_EQ(probe.samples.size(), 1u);  // the initial figure, at creation
    probe.samples.clear();
    state.startRefreshing();
    state.startRefreshing();  // a second start while running changes nothing
    probe.executor.runUntilIdle();
    probe.executor.advance(5100ms);
    // A round is a sample, a refresh of 500 ms and a wait of 2 s, hence 2500 ms from one sample to
    // the next. Two loops would have shown doubled times here.
    EXPECT_EQ(probe.samples, (std::vector<std::int64_t>{0, 2500, 5000}));
    EXPECT_EQ(probe.mostOutstanding, 1);
    std::uint64_t shown = 0;
    probe.executor.post([&] { shown = state.systemMemorySnapshot().availableBytes; });
    probe.executor.runUntilIdle();
    // The sample at creation took 1000, and those at 0, 2500 and 5000 ms took 1001, 1002 and 1003.
    EXPECT_EQ(shown, 1003u);

    // Stopped during a refresh: it ends, nothing follows.
    state.stopRefreshing();
    EXPECT_FALSE(state.isRefreshing());
    // The third refresh began at 5000 ms and the stop came at 5100 ms, halfway into nothing but
    // its sleep. Ten more seconds would have room for several rounds, yet the count stays at 3.
    probe.executor.advance(10s);
    EXPECT_EQ(probe.samples.size(), 3u);
    EXPECT_EQ(probe.outstanding, 0);

    // Shown again: one sample at once.
    state.startRefreshing();
    probe.executor.runUntilIdle();
    ASSERT_EQ(probe.samples.size(), 4u);
    // 5100 ms before the stop plus the 10 s that passed while stopped.
    EXPECT_EQ(probe.samples.back(), 15100);
}

// Both states share one probe, so a sample or an overlapping refresh from the old loop would show
// up among the new one's.
TEST(SettingsViewStateRefresh, AReplacedStateEndsItsLoop) {
    RefreshProbe probe;
    auto old = std::make_unique<SettingsViewState>(probe.executor, probe.sources());
    old->startRefreshing();
    probe.executor.advance(600ms);  // asleep after its first refresh
    // The old loop is in its 2 s wait and would have sampled next at 2500 ms.
    old.reset();
    SettingsViewState fresh(probe.executor, probe.sources());
    fresh.startRefreshing();
    // Removes the sample the new state took at creation. Its loop hasn't run yet, so that loop's
    // first sample still counts.
    probe.samples.clear();
    probe.executor.runUntilIdle();
    probe.executor.advance(4s);
    // Only the new loop samples: at once (0.6 s), then at 3.1 s; the old one never again.
    EXPECT_EQ(probe.samples, (std::vector<std::int64_t>{600, 3100}));
    EXPECT_EQ(probe.mostOutstanding, 1);
}

TEST(SettingsViewStateOpening, SelectsTheNamedCategory) {
    TestExecutor executor;
    // The second source is the memory sampler, which the state calls when it is created. No
    // refresh is started here.
    SettingsViewState state(executor, {{}, [] { return SystemMemorySnapshot{}; }});
    executor.post([&] {
        state.open("backup");
        EXPECT_EQ(state.selectedCategory(), SettingsCategory::maintenance);
        // The capital letter makes this an unknown name, so the selection goes from maintenance to
        // general, and the Models tab keeps its starting value.
        state.open("Models");
        EXPECT_EQ(state.selectedCategory(), SettingsCategory::general);
        EXPECT_EQ(state.selectedModelsTab(), ModelsTab::memory);
        EXPECT_EQ(state.selectedInfoTab(), InfoTab::overview);
    });
    executor.runUntilIdle();
}

}  // namespace
