// The transcript of a long Session, offscreen: opening it, paging through it, changing the
// window's width and streaming into its last reply, each against a plain Qt text widget doing the
// same amount of text work. Prints one line:
//   transcript open_ms=… label_ms=… scroll_ratio=… relayout_ratio=… append_ratio=…
#include <QLabel>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Application/Workspace/WorkspaceWindowState.h"
#include "OffscreenViewBenchmark.h"
#include "Support/WorkspaceFixture.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Workspace/SessionMessageCard.h"
#include "Views/Workspace/TranscriptTextBlock.h"
#include "Views/Workspace/SessionTranscriptView.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

using namespace korvel;
using namespace korvel::test;
using namespace korvel::benchmarks;

namespace {

// About 2,500 bytes of ordinary prose, different for every turn.
std::string prose(int index, std::size_t bytes) {
    static const char* words[] = {"harbour", "tide",  "evening", "lantern", "quiet", "river", "stone",  "window",
                                  "garden",  "paper", "morning", "signal",  "cloud", "north", "letter", "bridge"};
    std::string text;
    // The multiplier is odd, so different indexes give different seeds modulo 2^32, and the same
    // index gives the same prose in every run. Unsigned arithmetic makes the wrap well defined.
    unsigned state = static_cast<unsigned>(index) * 2654435761u + 1;
    int sentence = 0;
    while (text.size() < bytes) {
        state = state * 1103515245u + 12345u;
        // Takes bits 16 to 19 of the state, a number from 0 to 15 that matches the sixteen words;
        // the lowest bits of such a generator repeat too soon.
        text += words[(state >> 16) % 16];
        // Every twelfth word ends a sentence and every sixtieth also ends a paragraph, so a
        // paragraph has five sentences. The inner test relies on 60 being a multiple of 12.
        if (++sentence % 12 == 0) {
            text += ". ";
            if (sentence % 60 == 0) text += "\n\n";
        } else {
            text += ' ';
        }
    }
    return text;
}

// Builds alternating user and assistant turns whose sizes average bytesPerTurn over each pair.
// With 2,500 bytes a question has about 625 and a reply about 4,375, so 2,000 turns come to about
// 5 MB.
KORVELSession makeSession(const std::string& title, int turns, std::size_t bytesPerTurn) {
    KORVELSession session = sampleSession(title, Date{1000});
    for (int index = 0; index < turns; ++index) {
        KORVELTurn turn = sampleTurn(index % 2 == 0 ? KORVELTurnRole::user : KORVELTurnRole::assistant, Date{1000.0 + index},
                                     prose(index, index % 2 == 0 ? bytesPerTurn / 4 : bytesPerTurn * 7 / 4));
        // A reply takes the request ID of the question just pushed, which ties the pair together.
        // An odd index means at least one turn has gone in before, so back() is valid here.
        if (index % 2 == 1) {
            turn.requestID = session.turns.back().requestID;
            turn.completedAt = turn.createdAt.addingSeconds(3);
        }
        turn.modelID = "model-a";
        turn.modelRevision = "rev-a";
        session.turns.push_back(std::move(turn));
    }
    return session;
}

}  // namespace

// The phases share one window and one transcript, so their order matters. The label's time is the
// divisor of the scroll and relayout ratios and must be taken first; the width phase ends at the
// starting width; streaming comes last because it changes the text.
int main(int argc, char** argv) {
    OffscreenApplication application(argc, argv);

    WorkspaceFixture fixture;
    fixture.make();
    WorkspaceModel& model = *fixture.model;
    // This copy stays as it is while the model's own Session grows. Its ID finds the Session
    // later, and its turns fill the text edit with the text as it was before streaming.
    KORVELSession big = makeSession("Long", 2000, 2500);
    std::unique_ptr<WorkspaceWindowState> windowState;
    std::unique_ptr<SessionWorkspaceViewModel> view;
    fixture.onMain([&] {
        std::vector<KORVELSession> sessions;
        // 999 short Sessions go in ahead of the long one, so the model holds 1,000 while the
        // transcript is measured.
        for (int index = 0; index < 999; ++index) sessions.push_back(makeSession("Session " + std::to_string(index), 2, 200));
        sessions.push_back(big);
        model.isSessionStoreLoaded.set(true);
        model.didLoadSessionStoreSuccessfully.set(true);
        model.sessions.set(std::move(sessions));
        windowState = std::make_unique<WorkspaceWindowState>(fixture.executor, UUID::random(), big.id, false);
        view = std::make_unique<SessionWorkspaceViewModel>(model, *windowState, big, fixture.defaults);
    });

    KORVELAppearanceCoordinator appearance(std::make_shared<JSONFileUserDefaults>(fixture.folder / "appearance.json"));
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    KORVELThemedRoot root(appearance, true, content);
    root.resize(1240, 780);
    root.show();
    settle();

    // Open: the transcript built, laid out and painted the first time.
    SessionTranscriptView* transcript = nullptr;
    auto start = Clock::now();
    fixture.onMain([&] {
        transcript = new SessionTranscriptView(*view, content);
        layout->addWidget(transcript);
        // The pending events are handled first, then the transcript is brought up to date, and
        // repaint draws at once instead of queuing an update. The measured time therefore runs
        // through to the first painted picture.
        settle();
        transcript->synchronize();
        root.repaint();
    });
    const double openMilliseconds = millisecondsSince(start);
    QScrollBar* bar = transcript->verticalScrollBar();

    // The limit: a plain word-wrapped label holding the text of the cards visible mid-transcript.
    double labelMilliseconds = 0;
    qsizetype labelCharacters = 0;
    fixture.onMain([&] {
        bar->setValue(bar->maximum() / 2);
        root.repaint();
        QString visible;
        for (SessionMessageCard* card : transcript->liveCards()) {
            const QRect shown = card->geometry().intersected(transcript->viewport()->rect());
            // A card that is live but wholly outside the viewport adds nothing. One that is partly
            // visible adds its whole text, so the label can hold somewhat more than the screen
            // shows.
            if (shown.isEmpty()) continue;
            visible += QString::fromStdString(card->turn().text) + QStringLiteral("\n\n");
        }
        labelCharacters = visible.size();
        QLabel label;
        label.setWordWrap(true);
        label.setTextFormat(Qt::PlainText);
        const int width = transcript->cardWidth();
        label.resize(width, 400);
        label.show();
        // Until its window is exposed a repaint draws nothing, and the limit would hold layout alone.
        settle();
        std::vector<double> passes;
        for (int pass = 0; pass < 21; ++pass) {
            // The text differs from the previous pass by one trailing space, so no pass can reuse
            // the layout of an unchanged text. It is set before the clock starts; finding the
            // height and painting are what is timed.
            label.setText(pass % 2 == 0 ? visible : visible + QStringLiteral(" "));
            const auto at = Clock::now();
            label.resize(width, label.heightForWidth(width));
            label.repaint();
            passes.push_back(millisecondsSince(at));
        }
        labelMilliseconds = median(passes);
    });

    std::vector<double> idlePaints;
    fixture.onMain([&] {
        // Repaints with nothing changed, which shows how much of a scroll step or an append is
        // painting alone. It appears only in the detailed output.
        for (int pass = 0; pass < 21; ++pass) {
            const auto at = Clock::now();
            root.repaint();
            idlePaints.push_back(millisecondsSince(at));
        }
    });

    // Scroll: every page step from top to bottom and back.
    std::vector<double> steps;
    // Holds the time until setValue returned, while steps holds the time until the repaint was
    // done, both from the same start. The two vectors grow together, and the detailed output
    // relies on equal indexes meaning the same step.
    std::vector<double> stepLayouts;
    fixture.onMain([&] {
        bar->setValue(0);
        root.repaint();
        auto stepTo = [&](int value) {
            const auto at = Clock::now();
            bar->setValue(value);
            stepLayouts.push_back(millisecondsSince(at));
            root.repaint();
            steps.push_back(millisecondsSince(at));
        };
        // The positions are fixed before the first step, so the way back visits the same ones even
        // if the range changes on the way. With a page step of 700 and a maximum of 2,000 they are
        // 0, 700 and 1,400, which makes six steps.
        std::vector<int> values;
        for (int value = 0; value <= bar->maximum(); value += bar->pageStep()) values.push_back(value);
        for (int value : values) stepTo(value);
        for (auto it = values.rbegin(); it != values.rend(); ++it) stepTo(*it);
    });
    // The 95th percentile shows the slow steps without letting a single stalled one decide the
    // figure.
    const double scrollRatio = percentile(steps, 95) / labelMilliseconds;

    // Relayout: 1240 → 900 → 1240, mid-transcript.
    double slowestChange = 0;
    // The three times are all counted from the start of the change, not from one another, so
    // painting alone is painted minus settled.
    struct WidthChange {
        int width;
        double resized, settled, painted;
    };
    std::vector<WidthChange> widthChanges;
    fixture.onMain([&] {
        bar->setValue(bar->maximum() / 2);
        root.repaint();
        // The window starts at 1240, so both entries are real changes, and the second brings back
        // the width that the text edit is given below.
        for (int width : {900, 1240}) {
            const auto at = Clock::now();
            root.resize(width, 780);
            const double resized = millisecondsSince(at);
            settle();
            const double settled = millisecondsSince(at);
            root.repaint();
            slowestChange = std::max(slowestChange, millisecondsSince(at));
            widthChanges.push_back({width, resized, settled, millisecondsSince(at)});
        }
    });
    const double relayoutRatio = slowestChange / labelMilliseconds;

    // Append: 1,000 chunks of 16 bytes into the last reply through the model.
    const UUID sessionID = big.id;
    // All three vectors count from the start of a chunk: the edit alone, then the edit with its
    // delivery, then everything including the paint.
    std::vector<double> appends;
    std::vector<double> appendEdits;
    std::vector<double> appendDeliveries;
    fixture.onMain([&] {
        // At the bottom the growing reply is in view, so each chunk has something to paint.
        bar->setValue(bar->maximum());
        root.repaint();
    });
    for (int chunk = 0; chunk < 1000; ++chunk) {
        const auto at = Clock::now();
        fixture.onMain([&] {
            model.editSession(sessionID, [](KORVELSession& session) { session.turns.back().text += "sixteen bytes.. "; });
        });
        appendEdits.push_back(millisecondsSince(at));
        // Runs the work the edit left queued on the executor. It has to come before the repaint,
        // or the paint would not show this chunk and its cost would slip into the next one.
        fixture.executor.runUntilIdle();
        appendDeliveries.push_back(millisecondsSince(at));
        fixture.onMain([&] { root.repaint(); });
        appends.push_back(millisecondsSince(at));
    }

    // The same chunks into a read-only text edit holding the same text.
    QString whole;
    for (const KORVELTurn& turn : big.turns) whole += QString::fromStdString(turn.text) + QStringLiteral("\n\n");
    QTextEdit edit;
    edit.setReadOnly(true);
    edit.setPlainText(whole);
    edit.resize(1240, 780);
    edit.show();
    // The text edit is also scrolled to its end, so the inserted text lands in the visible part
    // just as it does in the transcript.
    edit.verticalScrollBar()->setValue(edit.verticalScrollBar()->maximum());
    settle();
    edit.repaint();
    std::vector<double> baseline;
    for (int chunk = 0; chunk < 1000; ++chunk) {
        const auto at = Clock::now();
        // The cursor moves to the end of the document for each chunk, which puts the text after
        // the previous one. The cursor work is timed as part of the append.
        QTextCursor cursor(edit.document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(QStringLiteral("sixteen bytes.. "));
        edit.repaint();
        baseline.push_back(millisecondsSince(at));
    }
    const double appendRatio = median(appends) / median(baseline);

    std::printf("transcript open_ms=%.1f label_ms=%.3f scroll_ratio=%.2f relayout_ratio=%.2f append_ratio=%.2f\n", openMilliseconds,
                labelMilliseconds, scrollRatio, relayoutRatio, appendRatio);
    // Without this variable, or with an empty one, the output stays at the single line above.
    if (const char* detail = std::getenv("KORVEL_BENCHMARK_DETAIL"); detail != nullptr && *detail != '\0') {
        std::printf("  label: %lld characters\n", static_cast<long long>(labelCharacters));
        std::printf("  append: edit median=%.3f ms, delivered and laid out median=%.3f ms\n", median(appendEdits), median(appendDeliveries));
        std::printf("  repaint without change median=%.3f ms\n", median(idlePaints));
        std::printf("  scroll layout p95=%.3f median=%.3f\n", percentile(stepLayouts, 95), median(stepLayouts));
        for (const WidthChange& change : widthChanges) {
            std::printf("  width %d: resized %.2f ms, events handled %.2f ms, painted %.2f ms\n", change.width, change.resized, change.settled,
                        change.painted);
        }
        // Sorts step numbers instead of times, so that each slow step can still be named. The
        // numbers run down the transcript first and then back up: with three positions, step 2 is
        // the lowest, step 3 repeats it and step 5 is the top again.
        std::vector<std::size_t> order(steps.size());
        for (std::size_t index = 0; index < order.size(); ++index) order[index] = index;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return steps[a] > steps[b]; });
        std::printf("  slowest steps (total/layout ms):");
        for (std::size_t index = 0; index < std::min<std::size_t>(order.size(), 24); ++index) {
            std::printf(" %zu:%.1f/%.1f", order[index], steps[order[index]], stepLayouts[order[index]]);
        }
        std::printf("\n");
        std::printf("  scroll p95=%.3f ms median=%.3f ms steps=%zu; relayout slowest=%.3f ms; append median=%.3f ms, text edit median=%.3f ms\n",
                    percentile(steps, 95), median(steps), steps.size(), slowestChange, median(appends), median(baseline));
    }
    // Taken down in the reverse order of construction, because the transcript was built on the
    // view model and the view model on the window state. Deleting the transcript also removes it
    // from its parent widget, so Qt does not delete it a second time.
    fixture.onMain([&] {
        delete transcript;
        view.reset();
        windowState.reset();
    });
    return 0;
}
