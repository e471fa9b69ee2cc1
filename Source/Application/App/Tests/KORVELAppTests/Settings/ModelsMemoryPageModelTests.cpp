/*
 * Checks the page where the memory budget for local models is set and its use is shown. A valid
 * draft or step is stored in GiB and then handed to configureMemoryBudget; a write by another
 * object takes the opposite path into the draft and is applied too, but only between pageAppeared
 * and pageDisappeared. PageFixture keeps the budget in a CountingDefaults of its own and records
 * the workspace calls without carrying them out. The status rows combine the machine's memory
 * sample with the workspace's localMemoryStatus and use fallbacks where either the ledger or the
 * whole snapshot is absent.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Application/Settings/ModelsMemoryPageModel.h"
#include "Application/Settings/SettingsViewState.h"
#include "KORVELCore/Memory/LocalMemoryBudgetPolicy.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "Support/WorkspaceFixture.h"

using namespace korvel;
using namespace korvel::test;

namespace {

constexpr std::uint64_t GiB = 1073741824ULL;
constexpr std::string_view key = LocalMemoryBudgetPolicy::storageKey;

// A file store that counts its writes and tells its own observers of changes.
class CountingDefaults final : public UserDefaults {
public:
    explicit CountingDefaults(const std::filesystem::path& file) : inner_(file) {}
    // Counts calls to the setters and remove, including those that leave the value as it was.
    int writes = 0;

    std::optional<bool> boolean(std::string_view k) const override { return inner_.boolean(k); }
    std::optional<std::int64_t> integer(std::string_view k) const override { return inner_.integer(k); }
    std::optional<std::string> text(std::string_view k) const override { return inner_.text(k); }
    std::optional<std::vector<std::uint8_t>> data(std::string_view k) const override { return inner_.data(k); }
    void setBoolean(std::string_view k, bool v) override { write(k, [&] { inner_.setBoolean(k, v); }); }
    void setInteger(std::string_view k, std::int64_t v) override { write(k, [&] { inner_.setInteger(k, v); }); }
    void setText(std::string_view k, std::string_view v) override { write(k, [&] { inner_.setText(k, v); }); }
    void setData(std::string_view k, const std::vector<std::uint8_t>& v) override { write(k, [&] { inner_.setData(k, v); }); }
    void remove(std::string_view k) override { write(k, [&] { inner_.remove(k); }); }
    // Passed straight through, neither counted nor announced.
    void removePersistentDomain(std::string_view d) override { inner_.removePersistentDomain(d); }
    std::optional<std::string> rawValue(std::string_view k) const override { return inner_.rawValue(k); }
    void setRawValue(std::string_view k, const std::optional<std::string>& v) override { write(k, [&] { inner_.setRawValue(k, v); }); }

private:
    // Compares the raw value before and after the change and tells observers only if it differs.
    // Storing 8 over 8 adds one to writes and notifies nobody, so an observer that writes back the
    // value it has just read does not set off another round.
    template <class F>
    void write(std::string_view k, F f) {
        ++writes;
        const auto before = inner_.rawValue(k);
        f();
        // Announced after the write, so an observer that reads the key gets the new value.
        if (inner_.rawValue(k) != before) notifyObservers(k);
    }
    JSONFileUserDefaults inner_;
};

// The page model over a workspace of `machineGiB` (plus `extraBytes`), the budget stored in
// recorded defaults of its own, the workspace calls recorded.
struct PageFixture : WorkspaceFixture {
    // Uses the folder of the base fixture, which is already built when this member is initialised.
    std::shared_ptr<CountingDefaults> standard = std::make_shared<CountingDefaults>(folder / "standard.json");
    std::unique_ptr<SettingsViewState> state;
    std::unique_ptr<ModelsMemoryPageModel> page;
    std::vector<std::int64_t> configured;
    std::vector<bool> caching;

    explicit PageFixture(std::uint64_t machineBytes, std::optional<std::int64_t> stored = std::nullopt) {
        // Written before the page exists, so it acts as a value left from earlier and not as a
        // change the page could hear. It does count as one write.
        if (stored) standard->setInteger(key, *stored);
        auto c = collaborators();
        // The machine size has to be set before make, because the allowed range follows from it.
        c.machineMemoryBytes = machineBytes;
        make(std::move(c));
        onMain([&] {
            state = std::make_unique<SettingsViewState>(executor, SettingsViewState::Sources{{}, [] { return SystemMemorySnapshot{}; }});
            ModelsMemoryPageModel::Calls calls;
            // Each entry is one budget handed over, in order. The tests read this list to tell a
            // value that was applied from one that was merely stored or typed.
            calls.configureMemoryBudget = [this](std::int64_t value) { configured.push_back(value); };
            calls.setAutomaticModelCaching = [this](bool value) { caching.push_back(value); };
            page = std::make_unique<ModelsMemoryPageModel>(*model, standard, *state, std::move(calls));
        });
    }
    // The page refers to state, so it is released first, and both go inside a job.
    ~PageFixture() {
        onMain([&] {
            page.reset();
            state.reset();
        });
    }
    std::optional<std::int64_t> stored() const { return standard->integer(key); }
    // Validates the draft as it stands now; nullopt means that it is accepted.
    std::optional<std::string> warning() {
        return onMain([&] { return page->draftValidation().warning; });
    }
    std::string draft() {
        return onMain([&] { return page->draft(); });
    }
};

TEST(ModelsMemoryPageModel, RangesFollowTheMachineAndOnlyAValidDraftIsStoredAndApplied) {
    {
        // Taking the 4 GiB reserve from 6 leaves 2, which is below the 4 GiB minimum, so the range
        // shrinks to 4 to 4.
        PageFixture f(6 * GiB, 12);
        f.onMain([&] { f.page->pageAppeared(); });
        EXPECT_EQ(f.onMain([&] { return f.page->allowedRangeText(); }),
                  "Allowed range: 4\u20134 GiB. The protected 4 GiB system reserve is never included.");
        // The stored 12 is outside that range. Showing the page brings it down to 4, writes it
        // back and applies it.
        EXPECT_EQ(f.stored(), 4);
        EXPECT_EQ(f.draft(), "4");
        // A step past the maximum still changes the draft to 5, so that the warning can explain
        // the limit, but it is neither stored nor applied.
        f.onMain([&] { f.page->increment(); });
        EXPECT_EQ(f.draft(), "5");
        EXPECT_EQ(f.warning(), "This computer supports at most 4 GiB of Local model memory after KORVEL's protected 4 GiB system reserve. "
                               "A computer with more system memory is required for larger models.");
        EXPECT_EQ(f.stored(), 4);
        EXPECT_EQ(f.configured, (std::vector<std::int64_t>{4}));
    }
    {
        // Here 16 - 4 leaves a maximum of 12. Nothing is stored, so showing the page stores and
        // applies 4.
        PageFixture f(16 * GiB);
        f.onMain([&] { f.page->pageAppeared(); });
        EXPECT_EQ(f.onMain([&] { return f.page->allowedRangeText(); }),
                  "Allowed range: 4\u201312 GiB. The protected 4 GiB system reserve is never included.");
        f.onMain([&] { f.page->setDraft("13"); });
        // Stops the test if there is no warning, as the next line dereferences it.
        ASSERT_TRUE(f.warning());
        EXPECT_NE(f.warning()->find("at most 12 GiB"), std::string::npos);
        EXPECT_EQ(f.stored(), 4);
        f.onMain([&] { f.page->setDraft("8"); });
        EXPECT_EQ(f.stored(), 8);
        EXPECT_EQ(f.configured, (std::vector<std::int64_t>{4, 8}));
        // Return on an applied draft stores and applies nothing more.
        f.onMain([&] { f.page->commitDraft(); });
        EXPECT_EQ(f.configured, (std::vector<std::int64_t>{4, 8}));
    }
    {
        // 128 - 4 would be 124, but the upper limit of 120 applies first. A draft of 121 therefore
        // gets the message about that limit and not the one about this computer, which 13 gets on
        // the 16 GiB machine.
        PageFixture f(128 * GiB, 64);
        f.onMain([&] { f.page->pageAppeared(); });
        EXPECT_EQ(f.onMain([&] { return f.page->allowedRangeText(); }),
                  "Allowed range: 4\u2013120 GiB. The protected 4 GiB system reserve is never included.");
        f.onMain([&] { f.page->setDraft("121"); });
        EXPECT_EQ(f.warning(), "KORVEL supports at most 120 GiB of Local model memory.");
        EXPECT_EQ(f.stored(), 64);
    }
}

TEST(ModelsMemoryPageModel, DraftsAreValidatedAndTheStepperStartsFromTheStoredValue) {
    struct Case {
        std::string draft;
        std::optional<std::int64_t> stored;  // absent: rejected with `warning`
        std::string warning;
    };
    const std::string whole = "Use a whole number of gibibytes, without decimals.";
    const std::string empty = "Enter a whole-number Local memory budget.";
    const std::string low = "The Local memory budget must be at least 4 GiB.";
    // The kind of mistake selects the message: blank text is empty, text that is no whole number
    // gets the decimals message, and a number below 4 gets the minimum. "-3" parses as a number,
    // so it counts as too low and not as malformed.
    const std::vector<Case> cases = {
        {" 8 ", 8, ""}, {"+8", 8, ""}, {"008", 8, ""},           {"8.0", {}, whole}, {"8 GiB", {}, whole}, {"eight", {}, whole},
        {"1,024", {}, whole}, {"", {}, empty}, {"   ", {}, empty}, {"-3", {}, low},     {"2", {}, low},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.draft);
        // A new page for each case, starting from 6, so that an accepted 8 and an untouched value
        // cannot be confused.
        PageFixture f(16 * GiB, 6);
        f.onMain([&] { f.page->pageAppeared(); });
        f.onMain([&] { f.page->setDraft(c.draft); });
        EXPECT_EQ(f.stored(), c.stored.value_or(6));
        if (c.stored) {
            EXPECT_EQ(f.warning(), std::nullopt);
            // The applied value is shown in plain decimal.
            EXPECT_EQ(f.draft(), "8");
        } else {
            EXPECT_EQ(f.warning(), c.warning);
            // A rejected draft stays exactly as typed so that it can be corrected.
            EXPECT_EQ(f.draft(), c.draft);
        }
    }

    // The stepper ignores the field's text; at 4 the decrement stays at 4 and writes nothing.
    PageFixture f(16 * GiB, 4);
    f.onMain([&] { f.page->pageAppeared(); });
    // This text cannot be parsed, so the next step can only start from the stored 4, giving 5.
    f.onMain([&] { f.page->setDraft("eleven"); });
    f.onMain([&] { f.page->increment(); });
    EXPECT_EQ(f.stored(), 5);
    // The first decrement goes from 5 to 4 and the second stays at the minimum, which is why the
    // list of applied values ends with a single 4.
    f.onMain([&] { f.page->decrement(); });
    f.onMain([&] { f.page->decrement(); });
    // Read once the value is already 4, so that any write by the third decrement would show.
    const int writes = f.standard->writes;
    f.onMain([&] { f.page->decrement(); });
    EXPECT_EQ(f.draft(), "4");
    EXPECT_EQ(f.standard->writes, writes);
    EXPECT_EQ(f.configured, (std::vector<std::int64_t>{4, 5, 4}));
}

TEST(ModelsMemoryPageModel, EachShowingAppliesOnceAndStoredChangesAreHeardOnlyWhileShown) {
    PageFixture f(64 * GiB, 12);
    f.onMain([&] { f.page->pageAppeared(); });
    // Stands for typing 40 one digit at a time. The 4 is valid by itself, so it is stored and
    // applied before the 40.
    f.onMain([&] { f.page->setDraft("4"); });
    f.onMain([&] { f.page->setDraft("40"); });
    EXPECT_EQ(f.configured, (std::vector<std::int64_t>{12, 4, 40}));
    // Hiding and showing the page applies the stored 40 once more although it has not changed.
    f.onMain([&] {
        f.page->pageDisappeared();
        f.page->pageAppeared();
    });
    EXPECT_EQ(f.configured, (std::vector<std::int64_t>{12, 4, 40, 40}));

    // Another object writes: the draft follows and the value is applied.
    f.onMain([&] { f.standard->setInteger(key, 10); });
    EXPECT_EQ(f.draft(), "10");
    EXPECT_EQ(f.configured.back(), 10);

    f.onMain([&] { f.page->pageDisappeared(); });
    f.onMain([&] { f.standard->setInteger(key, 20); });
    // The five entries are 12, 4, 40, 40 and 10. The 20 written while the page was hidden is not
    // among them, and the draft keeps its last value.
    EXPECT_EQ(f.configured.size(), 5u);
    EXPECT_EQ(f.draft(), "10");
}

// A missing label gives a marker that names it, so a failed comparison says which row was absent.
std::string valueOf(const std::vector<ModelsMemoryPageModel::Row>& rows, const std::string& label) {
    for (const auto& row : rows) {
        if (row.label == label) return row.value;
    }
    return "<missing " + label + ">";
}

TEST(ModelsMemoryPageModel, BeforeAnySampleTheStatusShowsTheFallbacks) {
    PageFixture f(16 * GiB, 8);
    f.onMain([&] {
        // The product is formed before the division, as 5 / 2 in integers would give 2 and lose
        // the half.
        f.state->systemMemorySnapshot.set(SystemMemorySnapshot{16 * GiB, 5 * GiB / 2});
        f.page->pageAppeared();
        f.standard->setInteger(key, 200);
    });
    // A value written by another object while the page is shown is passed on as it is, unlike the
    // stored 12 that was brought into range when a page appeared in the first test.
    EXPECT_EQ(f.configured.back(), 200);
    const auto status = f.onMain([&] { return f.page->status("en_US"); });
    using Row = ModelsMemoryPageModel::Row;
    // The configured row shows the stored 200, while the effective row is held to 16 - 4 = 12.
    // With no ledger the reservations read zero, so the whole 12 is unreserved. The last three
    // rows have no fallback number and say that they are waiting.
    EXPECT_EQ(status.rows, (std::vector<Row>{
                               {"Machine RAM", "16 GiB"},
                               {"System reclaimable estimate", "2.5 GiB"},
                               {"Protected system reserve", "4.0 GiB"},
                               {"Configured Local limit", "200.0 GiB"},
                               {"Effective Local limit", "12.0 GiB"},
                               {"Model envelopes reserved", "0.0 GiB"},
                               {"Protected fallback reservation", "0.0 GiB"},
                               {"Pending model loads", "0.0 GiB"},
                               {"Active request reservations", "0.0 GiB"},
                               {"Unreserved KORVEL capacity", "12.0 GiB"},
                               {"Memory pressure", "Awaiting runtime"},
                               {"Live MLX physical footprint", "Awaiting runtime"},
                               {"Peak since worker launch", "Awaiting runtime"},
                           }));
    // The memory sample set above does not count as a snapshot here; only the workspace's
    // localMemoryStatus does.
    EXPECT_FALSE(status.hasSnapshot);
    EXPECT_TRUE(status.workers.empty());
    // With no snapshot it is not yet known whether a worker is running, so the notice is held
    // back.
    EXPECT_FALSE(status.noWorkerNotice);
}

// Builds a worker with a footprint of 1.5 GiB now and 2.5 GiB at its peak. Only a session worker
// gets a session id; the shared one leaves it unset.
KORVELLocalWorkerMemoryObservation worker(std::int32_t pid, std::vector<std::string> models, bool shared = false) {
    KORVELLocalWorkerMemoryObservation w;
    w.role.kind = shared ? KORVELLocalWorkerMemoryObservation::Role::Kind::sharedRuntime : KORVELLocalWorkerMemoryObservation::Role::Kind::session;
    if (!shared) w.role.sessionID = UUID::random();
    w.processID = pid;
    w.modelIDs = std::move(models);
    w.physicalFootprintBytes = 3 * GiB / 2;
    w.lifetimeMaximumPhysicalFootprintBytes = 5 * GiB / 2;
    return w;
}

TEST(ModelsMemoryPageModel, SnapshotsFillTheLedgerFootprintAndWorkerRows) {
    PageFixture f(16 * GiB, 8);
    // Holds just a and b, named A and B, so that ids outside the catalogue can be tried as well.
    CuratedModelCatalogue catalogue;
    for (const char* id : {"a", "b"}) {
        CuratedModel model;
        model.id = id;
        model.displayName = std::string(1, static_cast<char>(std::toupper(id[0])));
        catalogue.models.push_back(model);
    }
    f.localModels->catalogueValue = catalogue;
    int redraws = 0;
    f.onMain([&] { f.page->changed = [&] { ++redraws; }; });

    // No ledger, one worker: ledger rows from the fallbacks, footprints from the snapshot.
    f.onMain([&] { f.model->localMemoryStatus.set(KORVELLocalMemoryStatusSnapshot::make(std::nullopt, {worker(4242, {"a", "x", "b"})})); });
    // pageAppeared is never called in this test, so the page must follow the workspace's memory
    // status whether it is shown or not.
    EXPECT_GE(redraws, 1);
    auto status = f.onMain([&] { return f.page->status("en_US"); });
    // Taken from the stored budget, because this snapshot has no ledger.
    EXPECT_EQ(valueOf(status.rows, "Configured Local limit"), "8.0 GiB");
    EXPECT_EQ(valueOf(status.rows, "Memory pressure"), "Awaiting runtime");
    EXPECT_EQ(valueOf(status.rows, "Live MLX physical footprint"), "1.5 GiB across 1 worker");
    EXPECT_EQ(valueOf(status.rows, "Peak since worker launch"), "2.5 GiB");
    // The worker reports a, x and b. The id x is not in the catalogue and is dropped, and the
    // others keep their order.
    EXPECT_EQ(status.workers,
              (std::vector<ModelsMemoryPageModel::Row>{{"Session worker \u00b7 A, B \u00b7 PID 4242", "1.5 GiB current \u00b7 2.5 GiB peak"}}));
    status = f.onMain([&] { return f.page->status("de_DE"); });
    // The locale alters the decimal sign but not the words.
    EXPECT_EQ(status.workers.at(0).value, "1,5 GiB current \u00b7 2,5 GiB peak");

    // A ledger, no worker, two workers.
    LocalMemorySafetySnapshot ledger;
    // The figures add up as a real ledger would: 8 effective less 3 committed leaves 5 unreserved.
    ledger.configuredMaxBytes = 8 * GiB;
    ledger.protectedSystemReserveBytes = 4 * GiB;
    ledger.effectiveBudgetBytes = 8 * GiB;
    ledger.committedModelBytes = 3 * GiB;
    ledger.unreservedBytes = 5 * GiB;
    ledger.pressure = LocalMemoryPressure::elevated;
    f.onMain([&] { f.model->localMemoryStatus.set(KORVELLocalMemoryStatusSnapshot::make(ledger, {})); });
    status = f.onMain([&] { return f.page->status("en_US"); });
    EXPECT_EQ(valueOf(status.rows, "Memory pressure"), "Elevated");
    EXPECT_EQ(valueOf(status.rows, "Model envelopes reserved"), "3.0 GiB");
    EXPECT_EQ(valueOf(status.rows, "Unreserved KORVEL capacity"), "5.0 GiB");
    // An empty list of workers is a known zero, unlike the waiting text shown before any snapshot,
    // and it brings up the notice.
    EXPECT_EQ(valueOf(status.rows, "Live MLX physical footprint"), "0.0 GiB across 0 workers");
    EXPECT_EQ(status.noWorkerNotice, "No Local worker process is currently running.");
    f.onMain([&] { f.model->localMemoryStatus.set(KORVELLocalMemoryStatusSnapshot::make(ledger, {worker(7, {"zz"}, true), worker(9, {})})); });
    status = f.onMain([&] { return f.page->status("en_US"); });
    // Footprints are added up over the workers, so two of 1.5 GiB make 3.0.
    EXPECT_EQ(valueOf(status.rows, "Live MLX physical footprint"), "3.0 GiB across 2 workers");
    // The id zz is not in the catalogue, so the label reads as if no model were loaded.
    EXPECT_EQ(status.workers.at(0).label, "Shared fallback worker \u00b7 No resident model \u00b7 PID 7");
    EXPECT_FALSE(status.noWorkerNotice);

    // Without a catalogue no model resolves.
    f.localModels->catalogueValue.reset();
    // The names come from the catalogue at the time of the call, so the same ids that gave A and B
    // before now give none.
    EXPECT_EQ(f.onMain([&] { return f.page->localWorkerLabel(worker(4242, {"a", "b"})); }), "Session worker \u00b7 No resident model \u00b7 PID 4242");
}

TEST(ModelsMemoryPageModel, TheRuntimeRowNamesThreeStates) {
    using R = ModelsMemoryPageModel::RuntimeRow;
    const R available{"Isolated Local runtime is available.", "checkmark.shield", "available"};
    const R unavailable{"Isolated runtime service is unavailable.", "exclamationmark.triangle", "unavailable"};
    const R checking{"Checking isolated runtime service\u2026", "hourglass", "checking"};
    // A runtime that is ready or generating counts as available. States on the way there, such as
    // loading or waiting, read as checking and not as unavailable.
    const std::vector<std::pair<RuntimeStatus, R>> cases = {
        {RuntimeStatus::available, available},  {RuntimeStatus::ready, available},   {RuntimeStatus::generating, available},
        {RuntimeStatus::unavailable, unavailable}, {RuntimeStatus::checking, checking}, {RuntimeStatus::loading, checking},
        {RuntimeStatus::preflighting, checking}, {RuntimeStatus::waiting, checking},
    };
    // The status is printed as a number so that a failure shows which case it was.
    for (const auto& [status, expected] : cases) EXPECT_EQ(ModelsMemoryPageModel::runtimeRow(status), expected) << static_cast<int>(status);
}

TEST(ModelsMemoryPageModel, TheCachingSwitchAsksOnceAndShowsTheLibrarysValue) {
    PageFixture f(16 * GiB);
    // Set opposite to the value requested below, so that the request and the shown state can be
    // told apart.
    f.localModels->caching = true;
    f.onMain([&] { f.page->setAutomaticModelCaching(false); });
    // The request is passed on exactly once. The page keeps no copy of the switch, so it goes on
    // showing what the library holds.
    EXPECT_EQ(f.caching, (std::vector<bool>{false}));
    // The recorded call leaves the library as it was.
    EXPECT_TRUE(f.onMain([&] { return f.page->automaticModelCaching(); }));
}

}  // namespace
