/*
 * Checks how a workspace model announces property changes and keeps its sorted sidebar rows in
 * step with its Session list. The model tests build it with make(), do their writes inside onMain,
 * and record what observers hear in a NotificationLog. Other tests call the projection functions
 * directly, with no model. In both groups the yardstick is sidebarProjection, which computes the
 * rows from scratch: rows updated in place must equal it, and a change must be reported only when
 * the rows differ. The last tests cover the batching of streamed chunks and the shared outcome and
 * cancellation of WorkspaceTask handles.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "KORVELPlatform/Async/Sleep.h"
#include "Application/Workspace/SidebarSession.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::sampleSession;
using test::sampleTurn;

// Counts the notifications each property sends while it lives.
struct NotificationLog {
    // One string per notification in arrival order: the property name followed by " will" or "
    // did".
    std::vector<std::string> entries;
    // Declared after entries, so it is destroyed first, while the vector its callback appends to
    // still exists.
    ObservationRegistrar::Subscription subscription;

    // The callback captures this, so a log has to stay where it was built; a copied or moved log
    // would leave the callback writing to the old object.
    explicit NotificationLog(WorkspaceModel& model) {
        subscription = model.registrar().observe("", [this](std::string_view property, ObservationPhase phase) {
            entries.push_back(std::string(property) + (phase == ObservationPhase::willChange ? " will" : " did"));
        });
    }
    // Matches whole entries, so the phase suffix is part of the argument: "sessions did" counts,
    // "sessions" alone gives 0.
    std::size_t count(const std::string& entry) const { return std::count(entries.begin(), entries.end(), entry); }
};

// GoogleTest builds a new fixture object for each test, so members of the fixture carry nothing
// from one test to the next.
class WorkspaceStateTests : public ::testing::Test, public test::WorkspaceFixture {};

TEST_F(WorkspaceStateTests, EqualWritesAreSilentExceptForTheFeatureCatalogue) {
    auto& model = make();
    onMain([&] {
        NotificationLog log(model);
        // Two equal writes, of which just the first changes the value, so one will and one did are
        // expected.
        model.errorMessage.set("Failed.");
        model.errorMessage.set("Failed.");
        // The catalogue notifies on each set, equal or not, which is why its count below is 2.
        model.featureCatalogue.set(FeatureCatalogue{});
        model.featureCatalogue.set(FeatureCatalogue{});
        // Expecting no notification here also pins the starting value: a model from make() already
        // has the status checking.
        model.runtimeStatus.set(RuntimeStatus::checking);
        EXPECT_EQ(log.count("errorMessage will"), 1u);
        EXPECT_EQ(log.count("errorMessage did"), 1u);
        EXPECT_EQ(log.count("featureCatalogue did"), 2u);
        EXPECT_EQ(log.count("runtimeStatus did"), 0u);
    });
}

TEST_F(WorkspaceStateTests, InPlaceChangesAreHeardOnceAroundTheWholeChange) {
    auto& model = make();
    onMain([&] {
        NotificationLog log(model);
        // Both inserts happen inside one modify, so the notifications bracket the callback rather
        // than each insert.
        model.loadingSessionIDs.modify([](auto& set) {
            set.insert(UUID::random());
            set.insert(UUID::random());
        });
        // The whole log is compared, not a count, so the order will then did is checked, and a
        // stray entry from another property would fail too.
        EXPECT_EQ(log.entries, (std::vector<std::string>{"loadingSessionIDs will", "loadingSessionIDs did"}));
        EXPECT_EQ(model.loadingSessionIDs().size(), 2u);
    });
}

TEST_F(WorkspaceStateTests, AnEqualSessionListNotifiesNobodyAndLeavesTheSidebarAlone) {
    auto& model = make();
    onMain([&] {
        // Set before the log exists, so the notifications of this first fill are not counted
        // below.
        model.sessions.set({sampleSession("A", Date{10}), sampleSession("B", Date{20})});
        ASSERT_EQ(model.sidebarSessions().size(), 2u);
        NotificationLog log(model);
        // Passes a separate vector with equal contents, so silence has to come from comparing
        // values and not from recognising the same object.
        model.sessions.set(std::vector<KORVELSession>(model.sessions()));
        EXPECT_TRUE(log.entries.empty());
        // A title change is heard on both lists.
        model.sessions.modify([](auto& list) { list[0].title = "Renamed"; });
        EXPECT_EQ(log.count("sessions did"), 1u);
        EXPECT_EQ(log.count("sidebarSessions did"), 1u);
    });
}

TEST_F(WorkspaceStateTests, SidebarOrdersByLastUserActivityThenIdentifierText) {
    auto& model = make();
    onMain([&] {
        KORVELSession quiet = sampleSession("quiet", Date{100});
        KORVELSession talked = sampleSession("talked", Date{50});
        // A user turn replaces the Session's own date for sorting: talked goes from 50 to 200,
        // ahead of archived at 150 and quiet at 100.
        talked.turns.push_back(sampleTurn(KORVELTurnRole::user, Date{200}));
        KORVELSession archived = sampleSession("archived", Date{150});
        archived.isArchived = true;
        model.sessions.set({quiet, talked, archived});
        auto titles = [&] {
            std::vector<std::string> result;
            for (const auto& row : model.sidebarSessions()) result.push_back(row.title);
            return result;
        };
        EXPECT_EQ(titles(), (std::vector<std::string>{"talked", "archived", "quiet"}));
        EXPECT_TRUE(model.sidebarSessions()[1].isArchived);
        // With no user turn the row falls back to the date the Session was made with.
        EXPECT_EQ(model.sidebarSessions()[2].updatedAt, Date{100});

        // An assistant turn, even a late one, does not move a Session; a user turn does.
        model.sessions.modify([](auto& list) { list[0].turns.push_back(sampleTurn(KORVELTurnRole::assistant, Date{900})); });
        EXPECT_EQ(titles(), (std::vector<std::string>{"talked", "archived", "quiet"}));
        // Quiet now counts as 300, which beats talked at 200, so it jumps from last to first.
        model.sessions.modify([](auto& list) { list[0].turns.push_back(sampleTurn(KORVELTurnRole::user, Date{300})); });
        EXPECT_EQ(titles(), (std::vector<std::string>{"quiet", "talked", "archived"}));
        EXPECT_EQ(model.sidebarSessions()[0].updatedAt, Date{300});
    });
}

TEST_F(WorkspaceStateTests, SidebarRowsChangedInPlaceEqualAFreshProjection) {
    auto& model = make();
    onMain([&] {
        // A fixed seed draws the same sequence of numbers on each run.
        std::mt19937 random(7);
        std::vector<KORVELSession> start;
        // Forty Sessions share seven dates, so many rows tie and the identifier has to decide:
        // numbers 0, 7, 14, 21, 28 and 35 all get Date 0.
        for (int i = 0; i < 40; ++i) start.push_back(sampleSession("S" + std::to_string(i), Date{static_cast<double>(i % 7)}));
        model.sessions.set(start);
        for (int step = 0; step < 200; ++step) {
            NotificationLog log(model);
            // A copy is needed, because the modify below changes the model's own rows.
            const std::vector<SidebarSession> before = model.sidebarSessions();
            model.sessions.modify([&](auto& list) {
                // Erasing can empty the list, and a remainder by a size of zero is undefined.
                if (list.empty()) list.push_back(sampleSession("Again", Date{1}));
                const std::size_t which = random() % list.size();
                switch (random() % 6) {
                    // 100 + step is later than any date already in the list, since the others stay
                    // below 7 or come from earlier steps.
                    case 0: list[which].turns.push_back(sampleTurn(KORVELTurnRole::user, Date{100.0 + step})); break;
                    case 1: list[which].title += "!"; break;
                    case 2: list[which].isPinned = !list[which].isPinned; break;
                    case 3: list.erase(list.begin() + static_cast<std::ptrdiff_t>(which)); break;
                    case 4: list.push_back(sampleSession("N" + std::to_string(step), Date{static_cast<double>(step % 5)})); break;
                    // Reordering the list, or swapping a Session with itself, leaves the sorted
                    // rows equal, so this case expects silence.
                    case 5: std::swap(list[which], list[random() % list.size()]); break;
                }
            });
            const std::vector<SidebarSession> fresh = sidebarProjection(model.sessions());
            ASSERT_EQ(model.sidebarSessions(), fresh) << "step " << step;
            // Heard exactly when the rows changed.
            EXPECT_EQ(log.count("sidebarSessions did"), before == fresh ? 0u : 1u) << "step " << step;
        }
    });
}

TEST_F(WorkspaceStateTests, SidebarTiesOrderByUpperCaseIdentifierText) {
    auto& model = make();
    onMain([&] {
        KORVELSession high = sampleSession("high", Date{5});
        // The parse result is dereferenced without a check, so these literals have to be
        // well-formed identifiers.
        high.id = *UUID::parse("F0000000-0000-4000-8000-000000000000");
        KORVELSession digit = sampleSession("digit", Date{5});
        digit.id = *UUID::parse("90000000-0000-4000-8000-000000000000");
        KORVELSession letter = sampleSession("letter", Date{5});
        letter.id = *UUID::parse("A0000000-0000-4000-8000-000000000000");
        // Set in the exact reverse of the expected order, so rows that merely kept insertion order
        // on a tie would fail. By text, "9" sorts before "A" and "A" before "F".
        model.sessions.set({high, letter, digit});
        std::vector<std::string> titles;
        for (const auto& row : model.sidebarSessions()) titles.push_back(row.title);
        EXPECT_EQ(titles, (std::vector<std::string>{"digit", "letter", "high"}));
    });
}

TEST_F(WorkspaceStateTests, EditSessionChangesOneSessionInPlaceAndIsHeardOnce) {
    auto& model = make();
    onMain([&] {
        KORVELSession first = sampleSession("first", Date{10});
        KORVELSession second = sampleSession("second", Date{20});
        second.turns.push_back(sampleTurn(KORVELTurnRole::assistant, Date{30}, "Hello"));
        model.sessions.set({first, second});
        NotificationLog log(model);
        // The result is bound by reference so that its address can be compared with the list
        // element below.
        const KORVELSession& edited = model.editSession(second.id, [](KORVELSession& session) { session.turns.back().text += " there"; });
        // The Session in the list itself, not a copy of it.
        EXPECT_EQ(&edited, &model.sessions()[1]);
        EXPECT_EQ(edited.turns.back().text, "Hello there");
        EXPECT_EQ(log.count("sessions will"), 1u);
        EXPECT_EQ(log.count("sessions did"), 1u);
        // A streamed answer moves nothing in the sidebar.
        EXPECT_EQ(log.count("sidebarSessions did"), 0u);

        // An identifier that is not in the list yields a Session with an empty title, and the
        // callback's "never" must reach neither the result nor a listed Session.
        const KORVELSession& unknown = model.editSession(UUID::random(), [](KORVELSession& session) { session.title = "never"; });
        EXPECT_TRUE(unknown.title.empty());
        EXPECT_EQ(model.sessions()[0].title, "first");
        EXPECT_EQ(model.sessions()[1].title, "second");
    });
}

// An edit of one Session looks at that Session's row alone: the rows stay what a fresh projection
// gives, however the edit moved or changed the row, and also when another write began after the
// edit (inside it, or from an observer of the Sessions) and changed other Sessions.
TEST_F(WorkspaceStateTests, EditingOneSessionKeepsTheSidebarRowsAFreshProjection) {
    auto& model = make();
    onMain([&] {
        std::vector<KORVELSession> sessions;
        // Dates run 0, 10, up to 50. The user turn added below lifts Session 2 from 20 to 55, so
        // the rows start in the order 2, 5, 4, 3, 1, 0.
        for (int i = 0; i < 6; ++i) sessions.push_back(sampleSession("s" + std::to_string(i), Date{static_cast<double>(10 * i)}));
        sessions[2].turns.push_back(sampleTurn(KORVELTurnRole::user, Date{55}));
        model.sessions.set(sessions);
        // Computed at each call from the Sessions as they are then, so it can be used after every
        // edit.
        const auto fresh = [&] { return sidebarProjection(model.sessions()); };
        ASSERT_EQ(model.sidebarSessions(), fresh());

        struct Case {
            const char* name;
            std::size_t index;
            std::function<void(KORVELSession&)> edit;
            // True when the rows differ in any way, content included: a rename counts even though
            // the order stays the same.
            bool movesRows;
        };
        const KORVELSession other = sampleSession("other", Date{25});
        // The cases run in this order on one model and build on each other. After the first,
        // Session 1 is at 90; the second puts Session 0 at 35, between 40 and 30; the third drops
        // Session 2 from 55 back to 20. The last lowers Session 5 from 50 to 30, because a user
        // turn's date replaces the Session's own date even when it is earlier, and so ties it with
        // Session 3.
        const std::vector<Case> cases{
            {"a user turn moves it to the top", 1, [](auto& s) { s.turns.push_back(sampleTurn(KORVELTurnRole::user, Date{90})); }, true},
            {"a user turn moves it between two", 0, [](auto& s) { s.turns.push_back(sampleTurn(KORVELTurnRole::user, Date{35})); }, true},
            {"its user turn gone moves it down", 2, [](auto& s) { s.turns.clear(); }, true},
            {"an answer moves nothing", 3, [](auto& s) { s.turns.push_back(sampleTurn(KORVELTurnRole::assistant, Date{99})); }, false},
            {"renamed in place", 4, [](auto& s) { s.title = "renamed"; }, true},
            {"pinned", 5, [](auto& s) { s.isPinned = true; }, true},
            {"archived", 0, [](auto& s) { s.isArchived = true; }, true},
            {"into a Notebook", 3, [](auto& s) { s.projectID = UUID::random(); }, true},
            {"replaced by another Session", 4, [&](auto& s) { s = other; }, true},
            {"the same time as another, ordered by identifier", 5, [](auto& s) { s.turns.push_back(sampleTurn(KORVELTurnRole::user, Date{30})); }, true},
        };
        for (const Case& testCase : cases) {
            NotificationLog log(model);
            model.editSessionAt(testCase.index, testCase.edit);
            EXPECT_EQ(model.sidebarSessions(), fresh()) << testCase.name;
            EXPECT_EQ(log.count("sidebarSessions did"), testCase.movesRows ? 1u : 0u) << testCase.name;
        }
        // By identifier.
        model.editSession(model.sessions()[3].id, [](KORVELSession& s) { s.turns.push_back(sampleTurn(KORVELTurnRole::user, Date{200})); });
        EXPECT_EQ(model.sidebarSessions(), fresh());
        // Session 3 leads at 200 although Session 5 is pinned, so pinning marks a row without
        // lifting it to the top.
        EXPECT_EQ(model.sidebarSessions().front().id, model.sessions()[3].id);

        // A write inside the edit.
        model.editSessionAt(0, [&](KORVELSession& s) {
            s.title = "outer";
            model.sessions.modify([](auto& list) { list[1].turns.push_back(sampleTurn(KORVELTurnRole::user, Date{300})); });
        });
        EXPECT_EQ(model.sidebarSessions(), fresh());
        EXPECT_EQ(model.sidebarSessions().front().id, model.sessions()[1].id);

        // A write by an observer that hears the edit, before the rows are rebuilt after it: the
        // rows are never heard out of date.
        bool wrote = false;
        int staleRows = 0;
        const auto observer = model.registrar().observe("sessions", [&](std::string_view, ObservationPhase phase) {
            if (phase != ObservationPhase::didChange || wrote) return;
            wrote = true;
            model.sessions.modify([](auto& list) { list[2].isPinned = true; });
        });
        // Looks at the rows at the moment they are announced, so a stale state that is corrected
        // later is still counted.
        const auto rowsObserver = model.registrar().observe("sidebarSessions", [&](std::string_view, ObservationPhase phase) {
            if (phase == ObservationPhase::didChange && model.sidebarSessions() != fresh()) ++staleRows;
        });
        model.editSessionAt(5, [](KORVELSession& s) { s.title = "heard"; });
        // Without this, a count of zero stale rows could simply mean that the observer never
        // wrote.
        ASSERT_TRUE(wrote);
        EXPECT_EQ(staleRows, 0);
        EXPECT_EQ(model.sidebarSessions(), fresh());
    });
}

// The sidebar rows after a change of the Sessions: whenever the projection reports no change, the
// rows it was given are exactly what a fresh projection gives, and otherwise it returns that.
TEST(SidebarProjectionTests, ReportsAChangeExactlyWhenAFreshProjectionDiffers) {
    KORVELSession a = sampleSession("a", Date{10});
    KORVELSession b = sampleSession("b", Date{20});
    KORVELSession c = sampleSession("c", Date{30});
    // The user turn at 40 puts c first, so the rows are c, b, a while the list is a, b, c.
    c.turns.push_back(sampleTurn(KORVELTurnRole::user, Date{40}, "question"));
    const std::vector<KORVELSession> before{a, b, c};
    const std::vector<SidebarSession> rows = sidebarProjection(before);

    struct Case {
        const char* name;
        std::function<void(std::vector<KORVELSession>&)> change;
        bool changed;
    };
    // Shares identifier and date with b and differs in title, so the last case has two rows that
    // tie even on the identifier.
    KORVELSession twin = b;
    twin.title = "twin";
    const std::vector<Case> cases{
        {"nothing", [](auto&) {}, false},
        {"an answer streams", [](auto& list) { list[2].turns.push_back(sampleTurn(KORVELTurnRole::assistant, Date{50}, "answer")); }, false},
        {"a title", [](auto& list) { list[0].title = "renamed"; }, true},
        {"a user turn moves a Session up", [](auto& list) { list[0].turns.push_back(sampleTurn(KORVELTurnRole::user, Date{60})); }, true},
        {"pinned", [](auto& list) { list[1].isPinned = true; }, true},
        {"archived", [](auto& list) { list[1].isArchived = true; }, true},
        {"one removed", [](auto& list) { list.erase(list.begin()); }, true},
        {"one added", [](auto& list) { list.push_back(sampleSession("d", Date{5})); }, true},
        {"one replaced by another", [](auto& list) { list[0] = sampleSession("e", Date{10}); }, true},
        {"the list reordered", [](auto& list) { std::swap(list[0], list[2]); }, false},
        {"a duplicate identifier", [twin](auto& list) { list[0] = twin; }, true},
    };
    for (const Case& testCase : cases) {
        // Each case starts from a new copy of the same list, so the cases do not affect one
        // another.
        std::vector<KORVELSession> after = before;
        testCase.change(after);
        const std::optional<std::vector<SidebarSession>> changed = changedSidebarProjection(after, rows);
        EXPECT_EQ(changed.has_value(), testCase.changed) << testCase.name;
        // No value means that the old rows still hold, so falling back to them has to give the
        // fresh projection in either case.
        EXPECT_EQ(changed.value_or(rows), sidebarProjection(after)) << testCase.name;
        // The same in place, with right, stale and missing hints of where each row came from.
        const std::vector<std::vector<std::size_t>> hints{{2, 1, 0}, {0, 1, 2}, {}, {7, 7, 7}};
        for (const auto& hint : hints) {
            std::vector<SidebarSession> updated = rows;
            std::vector<std::size_t> sources = hint;
            int edits = 0;
            // The function does not touch the rows itself but hands over an edit to apply, so a
            // caller can wrap the change. All differences come in one edit, and none is handed
            // over when nothing changed.
            const bool reported = updateSidebarRows(updated, sources, after, [&](const auto& edit) {
                ++edits;
                edit(updated);
            });
            EXPECT_EQ(reported, testCase.changed) << testCase.name;
            EXPECT_EQ(edits, testCase.changed ? 1 : 0) << testCase.name;
            EXPECT_EQ(updated, sidebarProjection(after)) << testCase.name;
            // Holds for unchanged rows too, so missing or stale hints are repaired even when the
            // function reports no change. The size is asserted because the loop below indexes by
            // it.
            ASSERT_EQ(sources.size(), after.size()) << testCase.name;
            for (std::size_t index = 0; index < sources.size(); ++index) EXPECT_EQ(after[sources[index]].id, updated[index].id) << testCase.name;
        }
    }
}

// Many Sessions edited at random, a few at a time: the rows kept up to date in place with their
// hints always equal a fresh projection.
TEST(SidebarProjectionTests, RowsUpdatedInPlaceFollowRandomEdits) {
    std::mt19937 random(7);
    // Needs a count above zero; the refill at the end of each step keeps the list from running
    // empty.
    const auto pick = [&](std::size_t count) { return static_cast<std::size_t>(random() % count); };
    std::vector<KORVELSession> sessions;
    // Sixty Sessions over twenty possible dates are bound to produce ties.
    for (int i = 0; i < 60; ++i) sessions.push_back(sampleSession("s" + std::to_string(i), Date{static_cast<double>(pick(20))}));
    // Rows and hints start empty, so the first update has to build everything and report a change.
    std::vector<SidebarSession> rows;
    std::vector<std::size_t> sources;
    const auto update = [&] { return updateSidebarRows(rows, sources, sessions, [&](const auto& edit) { edit(rows); }); };
    // After a change of one Session, the same told which one.
    const auto updateOne = [&](std::size_t index) {
        return updateSidebarRow(rows, sources, sessions, index, [&](const auto& edit) { edit(rows); });
    };
    // A revision always stands for the same contents: a reader that kept a copy of a row with it
    // skips comparing them.
    std::unordered_map<std::uint64_t, SidebarSession> revisions;
    // A failed ASSERT in here returns from this lambda only; the loop that called it carries on.
    const auto checkRevisions = [&](int step) {
        for (const SidebarSession& row : rows) {
            ASSERT_NE(row.revision, 0u) << "step " << step;
            // emplace leaves an existing entry alone, so later rows are compared with the first
            // one seen.
            const auto [known, added] = revisions.emplace(row.revision, row);
            if (!added) {
                ASSERT_EQ(known->second, row) << "step " << step;
            }
        }
    };
    EXPECT_TRUE(update());
    checkRevisions(-1);
    for (int step = 0; step < 400; ++step) {
        // Stays empty for cases 0 to 6, which take the full update. Cases 7 to 9 name the edited
        // index and take the single-row path, with much the same kinds of change.
        std::optional<std::size_t> edited;
        switch (pick(10)) {
            case 0: sessions[pick(sessions.size())].turns.push_back(sampleTurn(KORVELTurnRole::user, Date{static_cast<double>(pick(40))})); break;
            // Erasing or inserting shifts the index of the Sessions behind that position, so the
            // remembered sources no longer point at the right ones.
            case 1: sessions.erase(sessions.begin() + static_cast<std::ptrdiff_t>(pick(sessions.size()))); break;
            case 2: sessions.insert(sessions.begin() + static_cast<std::ptrdiff_t>(pick(sessions.size())), sampleSession("n", Date{static_cast<double>(pick(40))})); break;
            case 3: std::swap(sessions[pick(sessions.size())], sessions[pick(sessions.size())]); break;
            case 4: sessions[pick(sessions.size())].title = "t" + std::to_string(pick(5)); break;
            case 5: sessions[pick(sessions.size())] = sessions[pick(sessions.size())]; break;  // a repeated identifier
            case 6: sessions[pick(sessions.size())].isPinned ^= true; break;
            case 7: edited = pick(sessions.size()); sessions[*edited].turns.push_back(sampleTurn(KORVELTurnRole::user, Date{static_cast<double>(pick(40))})); break;
            case 8: edited = pick(sessions.size()); sessions[*edited].turns.clear(); break;
            case 9: edited = pick(sessions.size()); sessions[*edited].title = "t" + std::to_string(pick(5)); break;
        }
        const std::vector<SidebarSession> before = rows;
        const bool changed = edited ? updateOne(*edited) : update();
        ASSERT_EQ(rows, sidebarProjection(sessions)) << "step " << step;
        // The result has to match a real difference: setting a title to the text it already has
        // must report false.
        ASSERT_EQ(changed, rows != before) << "step " << step;
        checkRevisions(step);
        // Steps remove one Session at most, so the list never falls below 19. The Session is added
        // after this step's update, so the next update, possibly the single-row one, meets it
        // together with its own change.
        if (sessions.size() < 20) sessions.push_back(sampleSession("more", Date{3}));
    }
}

TEST(PendingStreamBatchTests, AppendCountsNonEmptyChunksAndTracksTimes) {
    PendingStreamBatch empty;
    // An append with neither text nor reasoning still sets both times but does not count as a
    // chunk.
    empty.append("", std::nullopt, Date{7});
    EXPECT_EQ(empty.text, "");
    EXPECT_EQ(empty.chunkCount, 0);
    EXPECT_EQ(empty.firstChunkAt, Date{7});
    EXPECT_EQ(empty.lastChunkAt, Date{7});

    PendingStreamBatch text;
    text.append("a", std::nullopt, Date{1});
    // The first time stays at 1 while the last moves to 2, and the text is joined in order.
    text.append("b", std::nullopt, Date{2});
    EXPECT_EQ(text.text, "ab");
    EXPECT_EQ(text.chunkCount, 2);
    EXPECT_EQ(text.firstChunkAt, Date{1});
    EXPECT_EQ(text.lastChunkAt, Date{2});

    PendingStreamBatch reasoning;
    RuntimeReasoningOutputUpdate update;
    update.segments.push_back(KORVELReasoningSegment{});
    // Reasoning with empty text is kept as its own update and moves the times, but chunkCount
    // counts text only and stays 0.
    reasoning.append("", update, Date{3});
    reasoning.append("", update, Date{4});
    EXPECT_EQ(reasoning.chunkCount, 0);
    EXPECT_EQ(reasoning.reasoningUpdates.size(), 2u);
    EXPECT_EQ(reasoning.firstChunkAt, Date{3});
    EXPECT_EQ(reasoning.lastChunkAt, Date{4});
}

TEST(WorkspaceTaskTests, HandlesCompareByIdentityAndShareTheOutcome) {
    TestExecutor executor;
    // The unreachable co_return makes the lambda a coroutine, so the exception is raised inside
    // the task and not by the call body().
    auto body = []() -> Task<void> { throw std::runtime_error("write failed"); co_return; };
    WorkspaceTask task = WorkspaceTask::start(executor, body());
    WorkspaceTask copy = task;
    WorkspaceTask other = WorkspaceTask::start(executor, []() -> Task<void> { co_return; }());
    EXPECT_EQ(task, copy);
    EXPECT_FALSE(task == other);

    // Takes the handle by value, so the coroutine frame owns a copy for as long as it waits.
    auto waiter = [](WorkspaceTask t) -> Task<void> { co_await t; };
    auto first = start(executor, waiter(task));
    auto second = start(executor, waiter(copy));
    // Runs the task and both waiters, so their outcomes are there before the waits below.
    executor.runUntilIdle();
    EXPECT_TRUE(task.isFinished());
    // Both waiters get the exception, one through the original handle and one through the copy:
    // delivering it to the first does not use it up.
    EXPECT_THROW(first.wait(), std::runtime_error);
    EXPECT_THROW(second.wait(), std::runtime_error);
}

TEST(WorkspaceTaskTests, CancelStopsTheTaskAtItsNextCancellationPoint) {
    TestExecutor executor;
    auto sleeper = []() -> Task<void> { co_await sleep(std::chrono::seconds(60)); };
    WorkspaceTask task = WorkspaceTask::start(executor, sleeper());
    // Brings the task as far as its sleep. The executor counts as idle while the task sleeps, so
    // this returns with the task unfinished.
    executor.runUntilIdle();
    EXPECT_FALSE(task.isFinished());
    task.cancel();
    // The cancelled task needs the executor again to resume from its sleep and end, well before
    // the sixty seconds are over.
    executor.runUntilIdle();
    EXPECT_TRUE(task.isFinished());
    EXPECT_TRUE(task.isCancelled());
}

}  // namespace
}  // namespace korvel
