/*
 * Renders one fixture Session as Markdown, HTML and plain text and compares the results with
 * stored files, then alters the Session to reach what those files do not show: no Notebook, no
 * turns, other companions. The fencing and HTML escaping helpers are also tested alone on short
 * strings, as is the wording of the export errors. The renders share a fixed export time, so the
 * output does not depend on the clock. Tests build their own copy of the Session, so changing it
 * in one does not reach another.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "Export/KORVELSessionExportError.h"
#include "Export/SessionExportFixtures.h"
#include "Export/SessionExportRenderers.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel {
namespace {

using test::sessionExportFixtureSession;
using test::sessionExportTime;

// The size test must come first: the subtraction is unsigned, so for a text shorter than its
// ending it would wrap to a huge position and substr would throw.
bool endsWith(std::string_view text, std::string_view end) { return text.size() >= end.size() && text.substr(text.size() - end.size()) == end; }

TEST(SessionExportRenderers, TheThreeDocumentsOfOneSessionMatchTheirExpectedBytes) {
    const KORVELSession session = sessionExportFixtureSession();
    const std::string markdown = SessionExportRenderers::markdown(session, "Work", sessionExportTime);
    const std::string html = SessionExportRenderers::html(session, "Work", sessionExportTime);
    const std::string plain = SessionExportRenderers::plainText(session, "Work", sessionExportTime);
    // These comparisons cover the whole documents byte by byte; the searches below repeat single
    // properties so that a failure names the rule that broke.
    EXPECT_EQ(markdown, test::readFile(test::sessionExportFixture("session.md")));
    EXPECT_EQ(html, test::readFile(test::sessionExportFixture("session.html")));
    EXPECT_EQ(plain, test::readFile(test::sessionExportFixture("session.txt")));

    // What the expected files are there to show.
    EXPECT_NE(html.find("<title>Plan &lt;b&gt;&amp;&quot;&#39; — KORVEL Session Export</title>"), std::string::npos);
    EXPECT_NE(html.find("<h1>Plan &lt;b&gt;&amp;&quot;&#39;</h1>"), std::string::npos);
    // The title holds a raw <b>, so finding one anywhere in the page would mean the title was
    // written unescaped in some place.
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_NE(html.find("<span>streaming · m&amp;1</span>"), std::string::npos);
    EXPECT_NE(html.find(" · 4 turns · Notebook: Work</p>"), std::string::npos);
    EXPECT_TRUE(endsWith(html, "</html>"));
    // The user's text contains a run of three backquotes, so its fence takes four. The next
    // completed turn holds a run of four and gets five, while the last answer has none and keeps
    // the minimum of three.
    EXPECT_NE(markdown.find("\n````\nExplain this block:\n```\nlet x = 1\n```\n````\n"), std::string::npos);
    EXPECT_NE(markdown.find("\n`````\n<think>Weigh ```` first.</think>It binds x.\n`````\n"), std::string::npos);
    EXPECT_NE(markdown.find("\n```\nFinal answer only.\n```\n"), std::string::npos);
    // The last turn is set to leave its reasoning out of exports, so the thought must be missing
    // even though the turn still stores it.
    EXPECT_EQ(markdown.find("Hidden thought."), std::string::npos);
    EXPECT_NE(markdown.find("- Notebook: Work\n"), std::string::npos);
    EXPECT_TRUE(endsWith(markdown, "```\n") && !endsWith(markdown, "\n\n"));
    for (const std::string* document : {&markdown, &html, &plain}) {
        // The streaming turn has no text yet, and this placeholder shows where its body would be.
        EXPECT_NE(document->find("(empty)"), std::string::npos);
        EXPECT_NE(document->find("NYLA"), std::string::npos);
    }
    // The streaming turn records no completion; the three others do.
    const std::size_t streamingTurn = markdown.find("- State: streaming\n");
    ASSERT_NE(streamingTurn, std::string::npos);
    // The slice stops at the next heading; without that limit the completion line of a later turn
    // would be found and the check would fail.
    EXPECT_EQ(markdown.substr(streamingTurn, markdown.find("## ", streamingTurn) - streamingTurn).find("- Completed:"), std::string::npos);
}

TEST(SessionExportRenderers, ASessionOutsideANotebookOrWithoutTurns) {
    KORVELSession session = sessionExportFixtureSession();
    session.projectID.reset();
    EXPECT_NE(SessionExportRenderers::markdown(session, std::nullopt, sessionExportTime).find("\n- Notebook: None\n"), std::string::npos);
    EXPECT_NE(SessionExportRenderers::plainText(session, std::nullopt, sessionExportTime).find("\nNotebook: None\n"), std::string::npos);
    EXPECT_NE(SessionExportRenderers::html(session, std::nullopt, sessionExportTime).find(" · 4 turns · Notebook: None</p>"),
              std::string::npos);

    // The metadata and the closing markup must still come out when there is no turn to render.
    session.turns.clear();
    const std::string markdown = SessionExportRenderers::markdown(session, std::nullopt, sessionExportTime);
    EXPECT_TRUE(endsWith(markdown, "- Updated: 2025-05-31T18:45:10.500Z\n- Exported: 2025-06-01T09:15:30.250Z\n")) << markdown;
    // Cutting at the heading leaves out the document head, which the comparison with session.html
    // already covers, so the rest can be written here in full.
    EXPECT_EQ(SessionExportRenderers::html(session, "Work", sessionExportTime)
                  .substr(SessionExportRenderers::html(session, "Work", sessionExportTime).find("<h1>")),
              "<h1>Plan &lt;b&gt;&amp;&quot;&#39;</h1>\n"
              "<p>Exported 2025-06-01T09:15:30.250Z · 0 turns · Notebook: Work</p>\n"
              "<p>No turns recorded.</p>\n"
              "</main></body></html>");
    EXPECT_EQ(SessionExportRenderers::plainText(session, std::nullopt, sessionExportTime),
              "Plan <b>&\"'\nSession ID: 0F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B\nNotebook: None\nExported: 2025-06-01T09:15:30.250Z\n");
}

TEST(SessionExportRenderers, AssistantTurnsAreLabelledByTheCompanionCharacter) {
    struct Case {
        std::optional<KORVELCompanionCharacter> character;
        std::string_view label;
    };
    // A Session without a companion must fall back to the same label as the korvel character.
    const Case cases[] = {{KORVELCompanionCharacter::tarin, "TARIN"},
                          {KORVELCompanionCharacter::oska, "NYLA"},
                          {KORVELCompanionCharacter::korvel, "KORVEL"},
                          {std::nullopt, "KORVEL"}};
    for (const Case& c : cases) {
        KORVELSession session = sessionExportFixtureSession();
        session.companionCharacter = c.character;
        // The first two turns are one user turn and one assistant turn, which is enough to show
        // that the companion's label goes to the assistant while the user stays "You".
        session.turns.resize(2);
        const std::string label(c.label);
        const std::string markdown = SessionExportRenderers::markdown(session, std::nullopt, sessionExportTime);
        EXPECT_NE(markdown.find("\n## You\n\n- Turn ID"), std::string::npos) << label;
        EXPECT_NE(markdown.find("\n## " + label + "\n\n- Turn ID"), std::string::npos) << label;
        const std::string html = SessionExportRenderers::html(session, std::nullopt, sessionExportTime);
        EXPECT_NE(html.find("<section class=\"turn user\">\n  <header><strong>You</strong>"), std::string::npos) << label;
        EXPECT_NE(html.find("<section class=\"turn assistant\">\n  <header><strong>" + label + "</strong>"), std::string::npos) << label;
        const std::string plain = SessionExportRenderers::plainText(session, std::nullopt, sessionExportTime);
        EXPECT_NE(plain.find("\nYOU · completed · org/model-4bit\n"), std::string::npos) << label;
        EXPECT_NE(plain.find("\n" + label + " · streaming · m&1\n(empty)\n"), std::string::npos) << label;
    }
}

TEST(SessionExportRenderers, FencesOutgrowEveryRunOfBackquotesAndEscapingNeverEscapesTwice) {
    struct Fence {
        std::string_view text;
        std::string_view fenced;
    };
    // A fence is one backquote longer than the longest run inside the text, and at least three
    // long. In the last row the runs are three and six, so the fence has seven; counting only the
    // first run would give four, and the run of six would close it early.
    const Fence fences[] = {
        {"", "```\n\n```"},
        {"a `` b", "```\na `` b\n```"},
        {"```", "````\n```\n````"},
        {"x````", "`````\nx````\n`````"},
        {"``` and ``````", "```````\n``` and ``````\n```````"},
    };
    for (const Fence& f : fences) EXPECT_EQ(SessionExportRenderers::fenced(f.text), f.fenced) << f.text;

    EXPECT_EQ(SessionExportRenderers::htmlEscaped("<a href=\"x\">Tom's & Jerry's</a>"),
              "&lt;a href=&quot;x&quot;&gt;Tom&#39;s &amp; Jerry&#39;s&lt;/a&gt;");
    // Text that already looks escaped is treated as literal text, so "&lt;" becomes "&amp;lt;" and
    // a browser shows what the user typed.
    EXPECT_EQ(SessionExportRenderers::htmlEscaped("&lt;&amp;&#39;"), "&amp;lt;&amp;amp;&amp;#39;");
    // Only markup characters are replaced; the UTF-8 bytes of other letters and dashes pass
    // through unchanged.
    EXPECT_EQ(SessionExportRenderers::htmlEscaped("Grüße — ok"), "Grüße — ok");
}

TEST(KORVELSessionExportError, EachCaseReadsItsOwnSentence) {
    using E = KORVELSessionExportError;
    // Several problems are joined with "; " and keep their own full stops, which is why ".; "
    // appears between the two.
    EXPECT_EQ(E::invalidManifest({"A is wrong.", "B is empty."}).description(),
              "KORVEL could not validate the portable export manifest: A is wrong.; B is empty.");
    EXPECT_EQ(E::invalidExportBundle({"The file SHA-256 does not match: session.md"}).description(),
              "KORVEL could not verify the portable export files: The file SHA-256 does not match: session.md");
    EXPECT_EQ(E(E::Case::noFormatsSelected).description(), "Select at least one Session export format.");
    EXPECT_EQ(E(E::Case::cannotCreatePDF).description(), "KORVEL could not create the PDF export.");
    EXPECT_EQ(E(E::Case::cannotPaginatePDF).description(), "KORVEL could not paginate the PDF export.");
    EXPECT_EQ(E(E::Case::unavailable).description(), "The operation couldn’t be completed. (KORVELTessary.KORVELSessionExportError error 0.)");
}

}  // namespace
}  // namespace korvel
