// Typing into the composer of a long Session, offscreen: a 1240 × 780 window showing a Session of
// 500 turns with 20 stored attachments and 8 pending ones, once Local and once Client. Each of
// 500 printable keys is delivered to "message-composer", the composer's rows are recomputed and
// the window repainted; the limit is the median of 50 forced repaints of the unchanged window,
// measured in the same run. Prints one line per Session:
//   composer <local|client> p50_ms=… p99_ms=… limit_ms=… p99_ratio=…
// With KORVEL_BENCHMARK_DETAIL set, also where each key's time went and the slowest keys.
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Application/Workspace/WorkspaceWindowState.h"
#include "OffscreenViewBenchmark.h"
#include "Support/WorkspaceFixture.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Workspace/SessionWorkspaceView.h"

using namespace korvel;
using namespace korvel::test;
using namespace korvel::benchmarks;

namespace {

// The index makes each attachment distinct in its sizes and in the first two digest characters,
// low hex digit first: 19 gives "31f" and 100 gives "46f". The pairs repeat only after 256
// indices, so callers must keep their ranges apart. The digest that textAttachment supplies has to
// hold at least three characters already.
KORVELAcceptedAttachment file(const std::string& name, int index) {
    KORVELAcceptedAttachment value = textAttachment(name);
    value.byteCount = 3000 + index;
    value.extractedCharacterCount = 2900 + index;
    static const char digits[] = "0123456789abcdef";
    value.contentSHA256[0] = digits[index % 16];
    value.contentSHA256[1] = digits[(index / 16) % 16];
    value.contentSHA256[2] = 'f';
    return value;
}

// 500 turns; every tenth user turn sent two of the 20 stored files.
KORVELSession makeSession(const std::string& title) {
    // Attachments go in before the turns because the request snapshots below copy ids and names
    // out of them.
    KORVELSession session = sampleSession(title, Date{1000});
    for (int index = 0; index < 20; ++index) session.attachments.push_back(file("stored-" + std::to_string(index) + ".txt", index));
    for (int index = 0; index < 500; ++index) {
        const bool user = index % 2 == 0;
        KORVELTurn turn = sampleTurn(user ? KORVELTurnRole::user : KORVELTurnRole::assistant, Date{1000.0 + index},
                                     std::string(user ? 300 : 1200, 'x'));
        if (!user) {
            // Odd indices are assistant turns, so the last turn pushed is the user turn being
            // answered, and both carry one request ID. This relies on the loop starting with a
            // user turn.
            turn.requestID = session.turns.back().requestID;
            turn.completedAt = turn.createdAt.addingSeconds(3);
        } else if (index % 20 == 0) {
            KORVELRequestSnapshot sent;
            sent.requestID = turn.requestID;
            for (int pick = 0; pick < 2; ++pick) {
                // Each sending turn takes the next pair and wraps after ten of them: index 180
                // picks files 18 and 19, index 200 picks 0 and 1 again. The 25 sending turns
                // therefore refer only to files the Session holds.
                const KORVELAcceptedAttachment& stored = session.attachments[static_cast<std::size_t>((index / 20 * 2 + pick) % 20)];
                KORVELAttachmentReference reference;
                reference.id = stored.id;
                reference.displayName = stored.displayName;
                sent.attachmentReferences.push_back(reference);
            }
            turn.requestSnapshot = sent;
        }
        turn.modelID = "model-a";
        turn.modelRevision = "rev-a";
        session.turns.push_back(std::move(turn));
    }
    return session;
}

// All in milliseconds. The limit is the median bare repaint, which main divides p99 by.
struct Figures {
    double p50 = 0, p99 = 0, limit = 0;
};

// Builds a fresh fixture, shows the Session in a window, times bare repaints and then keys, and
// tears the window down. Everything that touches the model or widgets goes through fixture.onMain.
// A missing composer or an incomplete draft ends the whole process with status 1, so no figures
// are printed for such a run.
Figures run(bool client) {
    WorkspaceFixture fixture;
    auto providers = std::make_shared<FakeProviders>();
    ProviderConnection connection;
    connection.id = UUID::random();
    connection.version = UUID::random();
    connection.name = "Lab";
    connection.baseURL = "https://models.example";
    connection.enabled = true;
    ProviderModelChoice choice;
    choice.id = "gpt-lab";
    choice.enabled = true;
    connection.models = {choice};
    // Registered for both runs, so the Local and Client fixtures differ only in what the Session
    // selects.
    providers->connections[connection.id] = connection;
    auto collaborators = fixture.collaborators();
    collaborators.providers = providers;
    fixture.make(std::move(collaborators));
    // This is a copy: the edits below reach the catalogue only when it is written back over the
    // last entry, which has to be the model just added.
    CuratedModel installed = fixture.localModels->addInstalled("CM-local", "rev-1");
    installed.displayName = "Local Model";
    installed.inputModalities = std::vector<KORVELModelInputModality>{KORVELModelInputModality::text, KORVELModelInputModality::document};
    installed.contextWindowTokens = 32768;
    fixture.localModels->catalogueValue->models.back() = installed;

    KORVELSession session = makeSession(client ? "Client" : "Local");
    if (client) {
        // The target names the connection by both id and version, so these must be the values
        // registered above.
        session.providerTarget = KORVELProviderTarget{connection.id, "gpt-lab", connection.version};
    } else {
        session.selectedModelID = "CM-local";
        session.selectedModelRevision = "rev-1";
    }
    std::unique_ptr<WorkspaceWindowState> windowState;
    fixture.onMain([&] {
        fixture.model->isSessionStoreLoaded.set(true);
        fixture.model->didLoadSessionStoreSuccessfully.set(true);
        fixture.model->sessions.set({session});
        windowState = std::make_unique<WorkspaceWindowState>(fixture.executor, UUID::random(), session.id, false);
        std::vector<KORVELAcceptedAttachment> pending;
        // Starting at 100 keeps the digests and sizes of the pending files clear of the stored
        // ones, which use 0 to 19.
        for (int index = 0; index < 8; ++index) pending.push_back(file("pending-" + std::to_string(index) + ".txt", 100 + index));
        windowState->appendAttachments(pending, session.id);
        windowState->setContextStrategy(KORVELContextStrategy::fullContext, session.id);
    });

    KORVELAppearanceCoordinator appearance(std::make_shared<JSONFileUserDefaults>(fixture.folder / "appearance.json"));
    Figures figures;
    std::unique_ptr<KORVELThemedRoot> root;
    // Borrowed from the view's widget tree, so it must not be used once the root is reset.
    QWidget* editor = nullptr;
    fixture.onMain([&] {
        auto* view = new SessionWorkspaceView(*fixture.model, *windowState, session, fixture.defaults, {});
        root = std::make_unique<KORVELThemedRoot>(appearance, true, view);
        root->resize(1240, 780);
        root->show();
        settle();
        editor = view->findChild<QWidget*>(QStringLiteral("message-composer"));
        if (editor == nullptr) {
            std::fprintf(stderr, "no message-composer\n");
            std::exit(1);
        }
        editor->setFocus();
        settle();
    });
    std::vector<double> paints;
    fixture.onMain([&] {
        for (int pass = 0; pass < 50; ++pass) {
            // The clock starts inside onMain here, so the limit holds the repaint alone. repaint()
            // paints before it returns, whereas update() would only schedule a paint and could
            // merge several.
            const auto at = Clock::now();
            root->repaint();
            paints.push_back(millisecondsSince(at));
        }
    });
    figures.limit = median(paints);
    // Each key as the application sees it: delivered, then the work it posted to the main
    // executor (the transcript's synchronisation among it), then Qt's own events, then a paint.
    std::vector<double> keys, typed, handled;
    static const char letters[] = "the quick brown fox jumps over the lazy dog ";
    for (int index = 0; index < 500; ++index) {
        // Subtracting one leaves out the terminating NUL, which would otherwise be typed as a key.
        // The 44 characters repeat, with the trailing space parting "dog" from the next "the"; 500
        // keys make 11 full passes and 16 characters more.
        const char letter = letters[index % (sizeof letters - 1)];
        // One start serves all three readings, so they are cumulative: typed is part of handled,
        // and handled is part of keys. Unlike the limit, they also include the time spent getting
        // through onMain.
        const auto at = Clock::now();
        fixture.onMain([&] { QTest::keyClick(editor, letter); });
        typed.push_back(millisecondsSince(at));
        fixture.onMain([&] { QCoreApplication::processEvents(); });
        handled.push_back(millisecondsSince(at));
        fixture.onMain([&] { root->repaint(); });
        keys.push_back(millisecondsSince(at));
    }
    // Proves that every key landed in the draft, one character each. Keys lost to a wrong focus
    // would cost little and make the figures look good.
    const std::size_t drafted = fixture.onMain([&] { return windowState->draft(session.id).size(); });
    if (drafted != 500) {
        std::fprintf(stderr, "the draft holds %zu characters, not 500\n", drafted);
        std::exit(1);
    }
    // An empty value counts as unset.
    if (const char* detail = std::getenv("KORVEL_BENCHMARK_DETAIL"); detail != nullptr && *detail != '\0') {
        // The unchanged window's own spread shows how much of a key's tail is the machine's.
        std::printf("  %s: repaint p99=%.3f; key delivered p50=%.3f p99=%.3f; events handled p50=%.3f p99=%.3f\n",
                    client ? "client" : "local", percentile(paints, 99), percentile(typed, 50), percentile(typed, 99),
                    percentile(handled, 50), percentile(handled, 99));
        // Indices are sorted instead of the times, so each slow key can still be traced to its
        // place in the typing, and keys keeps its order.
        std::vector<std::size_t> order(keys.size());
        for (std::size_t index = 0; index < order.size(); ++index) order[index] = index;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] > keys[b]; });
        std::printf("  slowest keys (index:ms):");
        for (std::size_t index = 0; index < std::min<std::size_t>(order.size(), 12); ++index) {
            std::printf(" %zu:%.1f", order[index], keys[order[index]]);
        }
        std::printf("\n");
    }
    figures.p50 = percentile(keys, 50);
    figures.p99 = percentile(keys, 99);
    // The window goes first, because its view was built on a reference to the window state.
    fixture.onMain([&] { root.reset(); });
    fixture.onMain([&] { windowState.reset(); });
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    OffscreenApplication application(argc, argv);
    for (const bool client : {false, true}) {
        const Figures figures = run(client);
        // A ratio of 1.50 means the p99 key took one and a half bare repaints. A limit of zero
        // prints 0.00 instead of dividing. The ratio does not affect the exit status.
        std::printf("composer %s p50_ms=%.3f p99_ms=%.3f limit_ms=%.3f p99_ratio=%.2f\n", client ? "client" : "local", figures.p50,
                    figures.p99, figures.limit, figures.limit > 0 ? figures.p99 / figures.limit : 0.0);
    }
    return 0;
}
