// The Sessions sidebar under a large workspace, offscreen: 10,000 Sessions (titles of 10 to 60
// characters in Latin, Cyrillic and CJK), 500 pinned, 2,000 archived, 200 Notebooks with 1,000
// Folders four levels deep, every group open, a 300 × 780 sidebar with its brand header. It types
// a six-letter query key by key and deletes it again, and 100 times moves a Session to the top by
// a new user turn; each edit is filtered, the item model updated and the sidebar repainted. The
// limit, measured in the same run, is the median of 50 forced repaints of the unchanged sidebar;
// the bar is p99 ≤ 4 × limit. With KORVEL_SIDEBAR_PHASES set it also prints where a move's time
// goes (the number is how many moves to take apart, at least 40): the model's own row update,
// building the sections, the item model's update, the list's layout and the repaint; the same for
// the broadest searches (the first letter, the query cleared); each typing edit's time; and, as a
// check on the limit, the median of 50 more repaints of the unchanged sidebar taken between the
// moves (one after every second move, not counted in it), under the load and with the caches the
// edits themselves meet.
#include <QApplication>
#include <QLineEdit>
#include <QStyleFactory>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "Application/Workspace/WorkspaceModel.h"
#include "Application/Workspace/WorkspaceWindowState.h"
#include "Companion/CompanionPreferences.h"
#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "Views/Workspace/Sidebar/SidebarItemModel.h"
#include "Views/Workspace/Sidebar/WorkspaceSidebarList.h"
#include "Views/Workspace/Sidebar/WorkspaceSidebarView.h"

using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int sessionCount = 10000;
constexpr int pinnedCount = 500;
constexpr int archivedCount = 2000;
constexpr int notebookCount = 200;
constexpr int foldersPerNotebook = 5;  // a chain four deep and one more at the top
constexpr int moves = 100;
constexpr int repaints = 50;
constexpr double limitFactor = 4;
const std::string query = "marble";

class NoStore final : public SessionRepository {
public:
    std::vector<KORVELSession> sessions() override { return {}; }
    void save(const KORVELSession&) override {}
    void deleteSession(const UUID&) override {}
};

class NoAlerts final : public KORVELAlertPresenting {
public:
    KORVELAlertResponse present(const KORVELAlert&) override { return {1, false}; }
};

// A title of 10 to 60 characters (code points) from one script's words.
std::string title(std::mt19937& random) {
    static const std::vector<std::string> latin{"marble", "harbour", "draft", "plan", "review", "notes", "garden", "budget", "travel", "café"};
    static const std::vector<std::string> cyrillic{"письмо", "план", "отчёт", "заметки", "бюджет", "встреча"};
    static const std::vector<std::string> cjk{"会議", "メモ", "計画", "旅行", "予算", "報告"};
    const int script = static_cast<int>(random() % 3);
    const auto& words = script == 0 ? latin : script == 1 ? cyrillic : cjk;
    const std::size_t target = 10 + random() % 51;
    std::string text;
    std::size_t characters = 0;
    while (characters < target) {
        const std::string& word = words[random() % words.size()];
        if (characters > 0 && script != 2) {
            text += ' ';
            ++characters;
        }
        text += word;
        for (unsigned char c : word) characters += (c & 0xC0) != 0x80;
    }
    return text;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5));
    return values[index];
}

double millisecondsSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_SCALE_FACTOR", "1", 1);
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));

    std::string folderPattern = (std::filesystem::temp_directory_path() / "korvel-sidebar-bench-XXXXXX").string();
    const std::filesystem::path folder = ::mkdtemp(folderPattern.data());
    TestExecutor main;
    WorkspaceModel::Collaborators collaborators;
    collaborators.reasoningDefaults = std::make_shared<JSONFileUserDefaults>(folder / "defaults.json");
    collaborators.repository = std::make_shared<NoStore>();
    collaborators.background = &main;
    collaborators.startsUp = false;
    // The model and its Local model library belong to the main executor from their construction.
    std::optional<WorkspaceModel> constructed;
    main.post([&] { constructed.emplace(main, std::move(collaborators)); });
    main.runUntilIdle();
    WorkspaceModel& model = *constructed;

    std::vector<double> typing;
    std::vector<double> moving;
    std::vector<double> unchanged;
    std::vector<double> between;
    std::size_t lines = 0;
    main.post([&] {
        std::mt19937 random(20261219);
        std::vector<KORVELProject> notebooks;
        std::vector<KORVELNotebookFolder> folders;
        for (int n = 0; n < notebookCount; ++n) {
            KORVELProject notebook{UUID::random(), "Notebook " + std::to_string(n), Date{1}, Date{1}};
            std::optional<UUID> parent;
            for (int f = 0; f < foldersPerNotebook; ++f) {
                KORVELNotebookFolder record{UUID::random(), notebook.id, f < 4 ? parent : std::nullopt, "Folder " + std::to_string(f), f,
                                            Date{1}, Date{1}};
                if (f < 4) parent = record.id;
                folders.push_back(record);
            }
            notebooks.push_back(notebook);
        }
        std::vector<KORVELSession> sessions;
        sessions.reserve(sessionCount);
        for (int i = 0; i < sessionCount; ++i) {
            KORVELSession session;
            session.id = UUID::random();
            session.title = title(random);
            session.createdAt = Date{static_cast<double>(i)};
            session.updatedAt = session.createdAt;
            session.isPinned = i < pinnedCount;
            session.isArchived = i >= sessionCount - archivedCount;
            if (random() % 10 < 6) {
                const std::size_t n = random() % notebookCount;
                session.projectID = notebooks[n].id;
                const std::size_t f = random() % (foldersPerNotebook + 1);
                if (f < foldersPerNotebook) session.folderID = folders[n * foldersPerNotebook + f].id;
            }
            sessions.push_back(std::move(session));
        }
        model.isSessionStoreLoaded.set(true);
        model.didLoadSessionStoreSuccessfully.set(true);
        model.buildProfile.set(TessaryDevelopmentBuildProfile{});
        model.projects.set(notebooks);
        model.notebookFolders.set(folders);
        model.sessions.set(sessions);

        WorkspaceWindowState window(main, UUID::random(), std::nullopt, false);
        NoAlerts alerts;
        CompanionPreferences preferences(collaborators.reasoningDefaults, "en-US");
        auto view = std::make_unique<WorkspaceSidebarView>(model, window, preferences, &alerts, WorkspaceSidebarView::Actions{});
        view->resize(300, 780);
        view->show();
        (void)QTest::qWaitForWindowExposed(view.get());
        for (const QModelIndex& group : view->itemModel()->groupIndexes()) view->list()->expand(group);
        QCoreApplication::processEvents();
        view->repaint();

        const auto edit = [&](std::vector<double>& samples, auto change) {
            const auto start = Clock::now();
            change();
            view->reload();
            view->repaint();
            samples.push_back(millisecondsSince(start));
        };
        for (int round = 0; round < 2; ++round) {
            for (std::size_t length = 1; length <= query.size(); ++length) {
                edit(typing, [&] { view->searchField()->setText(QString::fromStdString(query.substr(0, length))); });
            }
            for (std::size_t length = query.size(); length-- > 0;) {
                edit(typing, [&] { view->searchField()->setText(QString::fromStdString(query.substr(0, length))); });
            }
        }
        const bool phases = std::getenv("KORVEL_SIDEBAR_PHASES") != nullptr;
        for (int i = 0; i < moves; ++i) {
            const std::size_t index = random() % static_cast<std::size_t>(sessionCount - archivedCount);
            // The model's own edit of one Session, as a request's new turns arrive.
            edit(moving, [&] {
                model.editSessionAt(index, [&](KORVELSession& session) {
                    KORVELTurn turn;
                    turn.id = UUID::random();
                    turn.requestID = UUID::random();
                    turn.role = KORVELTurnRole::user;
                    turn.text = "again";
                    turn.createdAt = Date{100000.0 + i};
                    session.turns.push_back(std::move(turn));
                });
            });
            if (phases && i % 2 == 1) {
                const auto start = Clock::now();
                view->repaint();
                between.push_back(millisecondsSince(start));
            }
        }
        if (std::getenv("KORVEL_SIDEBAR_PHASES")) {
            // The same moves taken apart: the model's own row update, building the sections, the
            // item model's update, the list's layout and the repaint.
            const int rounds = std::max(40, std::atoi(std::getenv("KORVEL_SIDEBAR_PHASES")));
            std::vector<double> change, build, update, layout, paint;
            for (int i = 0; i < rounds; ++i) {
                auto t = Clock::now();
                model.editSessionAt(static_cast<std::size_t>(i * 7 % (sessionCount - archivedCount)), [&](KORVELSession& session) {
                    KORVELTurn turn;
                    turn.id = UUID::random();
                    turn.role = KORVELTurnRole::user;
                    turn.createdAt = Date{200000.0 + i};
                    session.turns.push_back(std::move(turn));
                });
                change.push_back(millisecondsSince(t));
                t = Clock::now();
                auto nodes = view->sidebarModel().sectionsForUpdate();
                build.push_back(millisecondsSince(t));
                t = Clock::now();
                (void)view->itemModel()->setNodes(std::move(nodes));
                update.push_back(millisecondsSince(t));
                t = Clock::now();
                view->reload();
                (void)view->list()->visualRect(view->itemModel()->index(0, 0));
                layout.push_back(millisecondsSince(t));
                t = Clock::now();
                view->repaint();
                paint.push_back(millisecondsSince(t));
            }
            // The broad searches: the first letter and clearing the query.
            for (const char* text : {"m", "", "m", ""}) {
                auto t = Clock::now();
                view->searchField()->setText(QString::fromUtf8(text));
                auto nodes = view->sidebarModel().sectionsForUpdate();
                const double sections = millisecondsSince(t);
                t = Clock::now();
                (void)view->itemModel()->setNodes(std::move(nodes));
                const double items = millisecondsSince(t);
                t = Clock::now();
                view->reload();
                (void)view->list()->visualRect(view->itemModel()->index(0, 0));
                const double laidOut = millisecondsSince(t);
                t = Clock::now();
                view->repaint();
                std::printf("phases of the query \"%s\" (ms): sections %.2f, item model %.2f, layout %.2f, repaint %.2f\n", text, sections, items,
                            laidOut, millisecondsSince(t));
            }
            std::printf("phases of a move (ms, p50 / p90): change %.2f / %.2f, sections %.2f / %.2f, item model %.2f / %.2f, "
                        "layout %.2f / %.2f, repaint %.2f / %.2f\n",
                        percentile(change, 0.5), percentile(change, 0.9), percentile(build, 0.5), percentile(build, 0.9),
                        percentile(update, 0.5), percentile(update, 0.9), percentile(layout, 0.5), percentile(layout, 0.9),
                        percentile(paint, 0.5), percentile(paint, 0.9));
        }
        QCoreApplication::processEvents();
        for (int i = 0; i < repaints; ++i) {
            const auto start = Clock::now();
            view->repaint();
            unchanged.push_back(millisecondsSince(start));
        }
        std::vector<QModelIndex> pending{QModelIndex()};
        while (!pending.empty()) {
            const QModelIndex parent = pending.back();
            pending.pop_back();
            for (int r = 0; r < view->itemModel()->rowCount(parent); ++r) {
                ++lines;
                pending.push_back(view->itemModel()->index(r, 0, parent));
            }
        }
        view.reset();
    });
    main.runUntilIdle();
    std::filesystem::remove_all(folder);

    const double limit = percentile(unchanged, 0.5);
    std::vector<double> all = typing;
    all.insert(all.end(), moving.begin(), moving.end());
    const double p99 = percentile(all, 0.99);
    std::printf("SidebarFilter: %d Sessions (%d pinned, %d archived), %d Notebooks, %d Folders, %zu lines in the list\n", sessionCount,
                pinnedCount, archivedCount, notebookCount, notebookCount * foldersPerNotebook, lines);
    std::printf("  typing \"%s\" and deleting it (%zu edits): p50 %.2f ms, p99 %.2f ms\n", query.c_str(), typing.size(),
                percentile(typing, 0.5), percentile(typing, 0.99));
    std::printf("  a new user turn moves a Session up (%zu edits): p50 %.2f ms, p99 %.2f ms\n", moving.size(), percentile(moving, 0.5),
                percentile(moving, 0.99));
    std::printf("  limit: median of %d repaints of the unchanged sidebar: %.2f ms\n", repaints, limit);
    if (!between.empty()) {
        std::printf("  check: median of %zu repaints of the unchanged sidebar between the moves: %.2f ms (p99 / that %.1f)\n", between.size(),
                    percentile(between, 0.5), p99 / percentile(between, 0.5));
    }
    std::printf("  all edits: p50 %.2f ms, p99 %.2f ms; p99 / limit %.1f (bar %.0f): %s\n", percentile(all, 0.5), p99, p99 / limit, limitFactor,
                p99 <= limitFactor * limit ? "within" : "OVER");
    if (std::getenv("KORVEL_SIDEBAR_PHASES")) {
        std::printf("  each typing edit (ms):");
        for (const double sample : typing) std::printf(" %.1f", sample);
        std::printf("\n");
    }
    main.post([&] { constructed.reset(); });
    main.runUntilIdle();
    return 0;
}
