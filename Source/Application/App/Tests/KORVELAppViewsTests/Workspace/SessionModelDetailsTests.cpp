/*
 * Checks the list of models a Session has used, first as plain data and then as a widget. The
 * first test gives hand-made audit records to SessionModelDetails::make and compares the texts,
 * identifiers and links it returns. The second adds turns with request snapshots to a Session,
 * hands it to the view model with f.update() and looks for the same rows and links in
 * SessionModelDetailsView. Both set a model with metadata beside one without, and both use a
 * broken terms link to show that the remaining links keep their positions.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "Support/Artifacts.h"
#include "Views/Workspace/SessionModelDetailsView.h"
#include "Workspace/SessionWorkspaceViewModelSupport.h"

using namespace korvel;
using namespace korvel::test;

namespace {

const std::string note =
    "Every listed identity comes from an immutable saved request. These are third-party models; KORVEL compatibility work is not "
    "an endorsement.";

// Only the id and the revision vary, so the expected lines can be written out in full.
LocalModelAuditMetadata metadata(const std::string& id, const std::string& revision) {
    LocalModelAuditMetadata value;
    value.modelID = id;
    value.displayName = "Gemma Small";
    value.publisher = "Example Labs";
    value.repository = "example/gemma-small";
    value.revision = revision;
    value.licence = "apache-2.0";
    value.commercialUse = "Commercial use allowed under the licence.";
    // The unusable address stands in the middle, so that dropping it would shift the last link if
    // positions were counted afterwards.
    value.termsLinks = {{"Licence", "https://example.com/licence"},
                        {"Broken", "not a url"},
                        {"Use policy", "https://example.com/policy"}};
    return value;
}

// Without meta the record is a model revision that has saved requests but nothing to describe it.
SessionModelAuditRecord record(const std::string& id, const std::string& revision, std::int64_t count,
                               std::optional<LocalModelAuditMetadata> meta) {
    return SessionModelAuditRecord{id, revision, count, std::move(meta)};
}

// Both turns of one Local request with its snapshot.
void addExchange(KORVELSession& session, const std::string& modelID, const std::string& revision) {
    // One id for both turns, so a question and its reply count as one request: three calls give "3
    // saved requests", not 6.
    const UUID requestID = UUID::random();
    for (KORVELTurnRole role : {KORVELTurnRole::user, KORVELTurnRole::assistant}) {
        KORVELTurn turn = sampleTurn(role, Date{10});
        turn.requestID = requestID;
        // Model and revision go to the turn and to its snapshot alike, so the two never disagree.
        turn.modelID = modelID;
        turn.modelRevision = revision;
        KORVELRequestSnapshot snapshot;
        snapshot.requestID = requestID;
        snapshot.modelID = modelID;
        snapshot.modelRevision = revision;
        turn.requestSnapshot = snapshot;
        session.turns.push_back(turn);
    }
}

}  // namespace

TEST(SessionModelDetails, RowsTextsAndLinkPositions) {
    // No records give no details at all, not a title over an empty list.
    EXPECT_FALSE(SessionModelDetails::make({}, "huggingface.co"));

    // Counts of 1 and 3 bring out the singular and the plural. The title counts models, so it says
    // 2 although there are 4 requests.
    const auto details = SessionModelDetails::make(
        {record("CM-gemma", "abc123", 1, metadata("CM-gemma", "abc123")), record("CM-gone", "def456", 3, std::nullopt)}, "huggingface.co");
    ASSERT_TRUE(details);
    EXPECT_EQ(details->title, "Models used in this Session (2)");
    EXPECT_EQ(details->note, note);
    ASSERT_EQ(details->rows.size(), 2u);

    const SessionModelRow& known = details->rows[0];
    EXPECT_EQ(known.identifier, "session-model-CM-gemma-abc123");
    EXPECT_EQ(known.requestCount, "1 saved request");
    ASSERT_TRUE(known.metadata);
    EXPECT_EQ(known.metadata->publisherLine, "Third-party model \u00B7 Publisher: Example Labs");
    EXPECT_EQ(known.metadata->repositoryLine, "Repository: example/gemma-small");
    EXPECT_EQ(known.metadata->revisionLine, "Immutable revision: abc123");
    EXPECT_EQ(known.metadata->licenceLine, "Licence: apache-2.0");
    EXPECT_EQ(known.metadata->modelPage,
              (SessionModelLink{"View model page on Hugging Face", "https://huggingface.co/example/gemma-small", "session-model-page-CM-gemma"}));
    // Of the links 0, 1 and 2 the broken one is left out, and the other two keep the index they
    // had in the metadata. Numbering after the filter would have called the last one 1.
    ASSERT_EQ(known.metadata->termsLinks.size(), 2u);
    EXPECT_EQ(known.metadata->termsLinks[0].identifier, "session-model-terms-CM-gemma-0");
    EXPECT_EQ(known.metadata->termsLinks[1].identifier, "session-model-terms-CM-gemma-2");
    EXPECT_EQ(known.metadata->termsLinks[1].title, "Use policy");

    const SessionModelRow& gone = details->rows[1];
    EXPECT_FALSE(gone.metadata);
    EXPECT_EQ(gone.identity, "CM-gone @ def456");
    EXPECT_EQ(gone.unavailableNote, "Third-party metadata is unavailable for this exact saved model revision.");
    EXPECT_EQ(gone.requestCount, "3 saved requests");

    // A repository that makes no valid address loses only the page link.
    LocalModelAuditMetadata odd = metadata("CM-odd", "r");
    // The page address contains the repository, and spaces make it invalid. The terms links bring
    // their own addresses and are not affected.
    odd.repository = "bad repo name";
    const auto oddDetails = SessionModelDetails::make({record("CM-odd", "r", 2, odd)}, "huggingface.co");
    EXPECT_FALSE(oddDetails->rows[0].metadata->modelPage);
    EXPECT_EQ(oddDetails->rows[0].metadata->termsLinks.size(), 2u);
    EXPECT_EQ(oddDetails->rows[0].requestCount, "2 saved requests");

    for (const auto& [text, openable] : std::vector<std::pair<std::string, bool>>{
             {"https://example.com/a", true}, {"not a url", false}, {"relative/path", false}, {"", false}, {"https://", false}}) {
        EXPECT_EQ(isOpenableURL(text), openable) << text;
    }
}

// The view follows the view model: hidden while the Session has no requests, it appears after
// f.update() without a call to the view itself.
TEST(SessionModelDetails, CollapsedSectionOverTheSessionsRequests) {
    SessionViewModelFixture f;
    f.make();
    f.workspace.onMain([&] {
        std::vector<QUrl> opened;
        // Clicked links land in the vector instead of a browser. The vector is declared before the
        // view, so it outlives the callback that refers to it.
        SessionModelDetailsView view(*f.view, [&](const QUrl& url) { opened.push_back(url); });
        EXPECT_TRUE(view.isHidden());

        // The catalogue knows CM-a at rev-CM-a; CM-gone's revision is not in it.
        CuratedModel known = f.workspace.localModels->addInstalled("CM-a", "rev-CM-a");
        known.displayName = "Alpha";
        known.publisher = "Example Labs";
        known.repository = "example/alpha";
        known.licence = "mit";
        known.commercialUse = "Allowed.";
        known.termsLinks = std::vector<CuratedModelTermsLink>{
            {"Licence", "https://example.com/licence"}, {"Broken", "::"}, {"Policy", "https://example.com/policy"}};
        // known is a copy, so its changes count only once it is written back over the last
        // catalogue entry, the one just added.
        f.workspace.localModels->catalogueValue->models.back() = known;
        KORVELSession used = f.session;
        addExchange(used, "CM-a", "rev-CM-a");
        // Three requests for the same model and revision share one row, so the title still says 2
        // while the row says 3.
        addExchange(used, "CM-gone", "rev-old");
        addExchange(used, "CM-gone", "rev-old");
        addExchange(used, "CM-gone", "rev-old");
        f.update(used);

        EXPECT_FALSE(view.isHidden());
        EXPECT_EQ(view.disclosure()->objectName(), "session-model-details");
        EXPECT_EQ(view.disclosure()->text(), "Models used in this Session (2)");
        EXPECT_FALSE(view.isExpanded());
        EXPECT_TRUE(view.content()->isHidden());
        view.resize(560, view.sizeHint().height());
        saveGrab(view, "session-model-details-collapsed");

        view.disclosure()->click();
        EXPECT_TRUE(view.isExpanded());
        EXPECT_FALSE(view.content()->isHidden());
        ASSERT_NE(view.findChild<QWidget*>("session-model-CM-a-rev-CM-a"), nullptr);
        ASSERT_NE(view.findChild<QWidget*>("session-model-CM-gone-rev-old"), nullptr);
        EXPECT_NE(view.findChild<QPushButton*>("session-model-terms-CM-a-0"), nullptr);
        // The address "::" gets no button, and its neighbours keep the numbers 0 and 2, as in the
        // plain data above.
        EXPECT_EQ(view.findChild<QPushButton*>("session-model-terms-CM-a-1"), nullptr);
        EXPECT_NE(view.findChild<QPushButton*>("session-model-terms-CM-a-2"), nullptr);
        auto* page = view.findChild<QPushButton*>("session-model-page-CM-a");
        ASSERT_NE(page, nullptr);
        page->click();
        // One click gives exactly one address; the ASSERT also guards the index on the next line.
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].toString().toStdString(), "https://huggingface.co/example/alpha");
        // The count is part of the row's accessible name, so it is read out together with the row.
        EXPECT_TRUE(view.findChild<QWidget*>("session-model-CM-gone-rev-old")->accessibleName().contains("3 saved requests"));
        view.resize(560, view.sizeHint().height());
        saveGrab(view, "session-model-details-expanded");

        // The expansion survives a change of the Session.
        addExchange(used, "CM-a", "rev-CM-a");
        // CM-a now has two requests, so the content has changed. A view that went back to its
        // first state on each change would be collapsed here.
        f.update(used);
        EXPECT_TRUE(view.isExpanded());
        EXPECT_FALSE(view.content()->isHidden());
    });
}
