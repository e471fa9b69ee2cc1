/*
 * Checks the session inspector's content as plain data, without building widgets. The section
 * tests build an `Exchange`, hand one of its turns and its session to a section function, and
 * compare the resulting items after `describe` has turned them into strings, so wording, order and
 * placeholders are checked together. Other tests go through the view model fixture to cover the
 * expansion flags, the stored attachments and the names looked up in the model. The expected
 * strings are exact, so rewording or reordering a section means changing them here too.
 */
#include <gtest/gtest.h>

#include <QLocale>

#include <limits>

#include "KORVELCore/Sessions/KORVELNotebookFolder.h"
#include "KORVELCore/Sessions/KORVELProject.h"
#include "Views/Workspace/SessionInspectorContent.h"
#include "Views/Workspace/SessionMessageTexts.h"
#include "Workspace/SessionWorkspaceViewModelSupport.h"

using namespace korvel;
using namespace korvel::test;
namespace Sections = korvel::SessionInspectorSections;
using Item = InspectorItem;
using Section = SessionInspectorPresentationContract::Section;

namespace {

// One line per item, so a section reads as a list: "Label: value", "[text]" (a text block),
// "[(empty) text]", "! title / message", "# heading", "(i) note", "link title -> address",
// "button label", "---", and a group as "{...; ...}".
std::string describe(const Item& item) {
    // There is no default branch, so a compiler that warns about unhandled enum values points here
    // when a kind is added. The return after the switch serves a value that matches no case.
    switch (item.kind) {
        case Item::Kind::row: return item.label + ": " + item.text;
        // The mark separates a placeholder from stored text with the same wording: an empty
        // message gives "[(empty) No error message recorded.]", a stored one the same without
        // "(empty) ".
        case Item::Kind::textBlock: return std::string("[") + (item.isPlaceholder ? "(empty) " : "") + item.text + "]";
        case Item::Kind::emptyState: return "! " + item.label + " / " + item.text;
        case Item::Kind::label:
            // The symbol is tested first, so an info note stays a note even when bold. A heading
            // has to be bold, in caption style and without a symbol; any other label prints as
            // bare text.
            if (item.symbol == "info.circle") return "(i) " + item.text;
            if (item.isBold && item.style == Item::Style::caption && item.symbol.empty()) return "# " + item.text;
            return item.text;
        case Item::Kind::link: return "link " + item.label + " -> " + item.text;
        case Item::Kind::button: return "button " + item.label;
        case Item::Kind::divider: return "---";
        case Item::Kind::group: {
            // Children are described recursively, with the separator before each one but the
            // first: two rows give "{A: 1; B: 2}" and an empty group gives "{}".
            std::string text = "{";
            for (std::size_t index = 0; index < item.children.size(); ++index) {
                if (index > 0) text += "; ";
                text += describe(item.children[index]);
            }
            return text + "}";
        }
    }
    return "";
}

// Keeps one string per item, so comparing the lists also catches an extra, missing or moved item.
std::vector<std::string> lines(const std::vector<Item>& items) {
    std::vector<std::string> result;
    for (const Item& item : items) result.push_back(describe(item));
    return result;
}

// Skips everything that is not a row and drops the values, which lets a test compare the order of
// rows whose ids differ on each run.
std::vector<std::string> labels(const std::vector<Item>& items) {
    std::vector<std::string> result;
    for (const Item& item : items) {
        if (item.kind == Item::Kind::row) result.push_back(item.label);
    }
    return result;
}

// The first row with the label wins. "<absent>" tells a missing row from one with an empty value.
// Groups are not searched, so a row inside a card counts as absent.
std::string value(const std::vector<Item>& items, const std::string& label) {
    for (const Item& item : items) {
        if (item.kind == Item::Kind::row && item.label == label) return item.text;
    }
    return "<absent>";
}

// The whole entry has to match, including the marks that `describe` adds.
bool contains(const std::vector<std::string>& list, const std::string& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
}

// A user turn and its reply of one request, the user turn carrying `snapshot`.
struct Exchange {
    KORVELSession session = sampleSession("Tides", Date{1000});
    // Both pointers lead into `session.turns`. They hold as long as that vector does not
    // reallocate and the exchange is not copied, since a copy would still point into the source.
    // `reply` is null when the exchange was built without one.
    KORVELTurn* user = nullptr;
    KORVELTurn* reply = nullptr;

    // The default argument is a snapshot with default values, whereas `std::nullopt` means the
    // turn has none. It is taken by value, so stamping it below leaves the caller's snapshot
    // unchanged and reusable for another exchange.
    explicit Exchange(std::optional<KORVELRequestSnapshot> snapshot = KORVELRequestSnapshot{}, bool withReply = true) {
        KORVELTurn question = sampleTurn(KORVELTurnRole::user, Date{1000}, "When is high water?");
        question.modelID = "CM-tide";
        question.modelRevision = "rev-1";
        if (snapshot) {
            // Request, model and time are overwritten here whatever the caller set. A test that
            // wants another revision has to change it in the session after construction.
            snapshot->requestID = question.requestID;
            snapshot->modelID = "CM-tide";
            snapshot->modelRevision = "rev-1";
            snapshot->capturedAt = Date{1000};
            question.requestSnapshot = snapshot;
        }
        session.turns.push_back(question);
        if (withReply) {
            KORVELTurn answer = sampleTurn(KORVELTurnRole::assistant, Date{1001}, "At noon.");
            // The shared request id is what pairs the two turns. The reply carries no snapshot
            // itself, so a section given the reply must find the user turn's through this id.
            answer.requestID = question.requestID;
            answer.modelID = "CM-tide";
            answer.modelRevision = "rev-1";
            session.turns.push_back(answer);
        }
        // Taken after both insertions, because the second `push_back` may move the first turn in
        // memory.
        user = &session.turns[0];
        reply = withReply ? &session.turns[1] : nullptr;
    }
};

KORVELProviderRequestIdentity clientIdentity() {
    KORVELProviderRequestIdentity identity;
    identity.connectionName = "Harbour Server";
    identity.baseURL = "https://models.example/v1/";
    identity.protocolName = "OpenAI-compatible Chat Completions";
    // Random on each call, so a test reads the expected value back from the snapshot it filled
    // instead of calling this again.
    identity.configurationVersion = UUID::random();
    identity.target.modelID = "harbour-large";
    return identity;
}

CuratedModelCatalogue catalogueWith(const std::string& repository) {
    CuratedModel model;
    // Id and revision equal those that `Exchange` stamps on its turns, which is what lets the
    // audit rows appear. Just the repository varies between tests.
    model.id = "CM-tide";
    model.revision = "rev-1";
    model.displayName = "Tide Small";
    model.publisher = "Example Labs";
    model.repository = repository;
    model.licence = "apache-2.0";
    model.commercialUse = "Commercial use allowed under the licence.";
    CuratedModelCatalogue catalogue;
    catalogue.models = {model};
    return catalogue;
}

SessionInspectorInputs inputsFor(const KORVELSession& session, std::optional<UUID> turnID) {
    SessionInspectorInputs inputs;
    // Holds a pointer, so the session must outlive the inputs; passing a temporary would leave it
    // dangling.
    inputs.session = &session;
    inputs.inspectedTurnID = turnID;
    return inputs;
}

std::vector<std::string> blockTitles(const SessionInspectorContent& content) {
    std::vector<std::string> titles;
    for (const auto& block : content.blocks) {
        // `get_if` yields null when the block holds the other alternative, a lone item. The
        // "empty:" prefix then keeps its identifier from reading like a section title.
        if (const auto* section = std::get_if<InspectorSectionContent>(&block)) {
            titles.push_back(section->title);
        } else {
            titles.push_back("empty:" + std::get<Item>(block).identifier);
        }
    }
    return titles;
}

}  // namespace

// ---- Frame and selection ----

TEST(SessionInspectorContent, SectionsInOrderTheEmptyStateInPlaceOfTheTurnSectionsAndTheirIdentifiers) {
    KORVELSession empty = sampleSession("Empty", Date{1000});
    // No turn is selected, so one empty state takes the place of all per-turn sections. The
    // session has no attachments either, which is why "Stored Attachments" is missing from the
    // list below.
    SessionInspectorContent none = makeSessionInspectorContent(inputsFor(empty, std::nullopt));
    EXPECT_EQ(none.subtitle, "Session metadata");
    EXPECT_EQ(blockTitles(none), (std::vector<std::string>{"Session", "empty:session-inspector-empty", "Attachment Storage Audit"}));
    EXPECT_EQ(describe(std::get<Item>(none.blocks[1])),
              "! No selected turn / Select a message to inspect its request and generation details.");

    Exchange exchange;
    // One stored attachment is enough to bring in the "Stored Attachments" section, in second
    // place.
    exchange.session.attachments = {textAttachment("a.txt")};
    SessionInspectorContent shown = makeSessionInspectorContent(inputsFor(exchange.session, exchange.reply->id));
    EXPECT_EQ(shown.subtitle, "Session and selected request metadata");
    EXPECT_EQ(blockTitles(shown), (std::vector<std::string>{"Session", "Stored Attachments", "Selected request", "Context sent", "Model",
                                                            "Performance and memory", "Generation lifecycle", "Attachments",
                                                            "Errors and recovery", "Attachment Storage Audit"}));
    std::vector<std::string> identifiers;
    // `std::get` throws if a block is not a section, so this loop also proves that no empty state
    // is left among the ten blocks.
    for (const auto& block : shown.blocks) identifiers.push_back(std::get<InspectorSectionContent>(block).identifier);
    // The identifier is the prefix plus the title in lower case with hyphens for spaces:
    // "Performance and memory" ends in "performance-and-memory".
    EXPECT_EQ(identifiers.front(), "session-inspector-section-session");
    EXPECT_EQ(identifiers[1], "session-inspector-section-stored-attachments");
    EXPECT_EQ(identifiers[5], "session-inspector-section-performance-and-memory");
    EXPECT_EQ(identifiers.back(), "session-inspector-section-attachment-storage-audit");

    // An app-information turn titles the context section differently.
    exchange.session.turns[1].origin = KORVELTurnOrigin::appModelDisclosure;
    const SessionInspectorContent disclosure = makeSessionInspectorContent(inputsFor(exchange.session, exchange.session.turns[1].id));
    // Looked up by flag and not by title, so the section is found although its title has changed.
    const InspectorSectionContent* context = disclosure.section(SessionInspectorFlag::context);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->title, "Prepared context (not sent)");
    // Brackets survive the conversion from title to identifier.
    EXPECT_EQ(context->identifier, "session-inspector-section-prepared-context-(not-sent)");

    // A deleted inspected turn: the empty state and the Session-only subtitle.
    const SessionInspectorContent stale = makeSessionInspectorContent(inputsFor(exchange.session, UUID::random()));
    EXPECT_EQ(stale.subtitle, "Session metadata");
    EXPECT_EQ(blockTitles(stale),
              (std::vector<std::string>{"Session", "Stored Attachments", "empty:session-inspector-empty", "Attachment Storage Audit"}));
}

TEST(SessionInspectorContent, TextBlocksShowSpacesAndOnlyAnEmptyTextGetsThePlaceholder) {
    // Length alone decides: three spaces come back untrimmed as real text, while a text of length
    // zero is replaced by the second argument.
    EXPECT_EQ(describe(Item::textBlock("   ", "Nothing.")), "[   ]");
    EXPECT_FALSE(Item::textBlock("   ", "Nothing.").isPlaceholder);
    EXPECT_EQ(describe(Item::textBlock("", "Nothing.")), "[(empty) Nothing.]");
    EXPECT_EQ(Item::textBlock("", "Nothing.").tone, Item::Tone::secondary);
}

TEST(SessionInspectorSelection, SelectionsSetTheFourTurnFlagsAndOnlyFoldTheSessionSection) {
    SessionViewModelFixture f;
    Exchange exchange;
    // The fixture gets a copy of the session. Turn ids agree in both, so `exchange.reply->id` is
    // valid for the view model although the pointer leads into the original.
    f.session = exchange.session;
    f.make();
    f.workspace.onMain([&] {
        SessionWorkspaceViewModel& view = *f.view;
        // A reference, so the checks below see what each call on the view changes.
        auto& s = view.state;
        // Initial values: Session, request, model and performance open.
        EXPECT_TRUE(s.isSessionInspectorExpanded && s.isRequestInspectorExpanded && s.isModelInspectorExpanded &&
                    s.isPerformanceInspectorExpanded);
        // Joined with "or" inside EXPECT_FALSE, so one open section is enough to fail; the check
        // above joins with "and" for the opposite reason.
        EXPECT_FALSE(s.isStoredAttachmentsInspectorExpanded || s.isContextInspectorExpanded || s.isGenerationLifecycleInspectorExpanded ||
                     s.isAttachmentsInspectorExpanded || s.isErrorsInspectorExpanded || s.isAttachmentStorageAuditInspectorExpanded);

        // Each of these five flags is set to the opposite of its initial value, so a selection
        // that reset one of them would be noticed.
        s.isModelInspectorExpanded = false;
        s.isAttachmentsInspectorExpanded = true;
        s.isErrorsInspectorExpanded = true;
        s.isStoredAttachmentsInspectorExpanded = true;
        s.isAttachmentStorageAuditInspectorExpanded = true;
        // An empty set folds exactly the four per-turn sections; false leaves "Session" open.
        view.applyInspectorSelection({exchange.reply->id, false, {}});
        // Besides the flags, a selection records the inspected turn in the window, filed under the
        // session's id.
        EXPECT_EQ(f.window->inspectorTurnID(f.session.id), exchange.reply->id);
        EXPECT_TRUE(s.isSessionInspectorExpanded);
        EXPECT_FALSE(s.isRequestInspectorExpanded || s.isContextInspectorExpanded || s.isPerformanceInspectorExpanded ||
                     s.isGenerationLifecycleInspectorExpanded);
        EXPECT_FALSE(s.isModelInspectorExpanded);
        EXPECT_TRUE(s.isAttachmentsInspectorExpanded && s.isErrorsInspectorExpanded && s.isStoredAttachmentsInspectorExpanded &&
                    s.isAttachmentStorageAuditInspectorExpanded);

        // A folded "Session" stays folded when a selection does not fold it.
        s.isSessionInspectorExpanded = false;
        // The second value says whether to fold "Session", the third names the per-turn sections
        // to open. With just the context section named, the request section stays folded.
        view.applyInspectorSelection({exchange.user->id, false, {Section::contextSent}});
        EXPECT_FALSE(s.isSessionInspectorExpanded);
        EXPECT_TRUE(s.isContextInspectorExpanded);
        EXPECT_FALSE(s.isRequestInspectorExpanded);

        // "Inspect Details" folds a "Session" the user opened.
        view.setInspectorSectionExpanded(SessionInspectorFlag::session, true);
        // The accessors work on the same flag as the field in `state`, which is read directly two
        // lines further down.
        EXPECT_TRUE(view.isInspectorSectionExpanded(SessionInspectorFlag::session));
        // Acts like a selection that asks to fold "Session" and names all four per-turn sections.
        view.inspectDetails(*exchange.reply);
        EXPECT_FALSE(s.isSessionInspectorExpanded);
        EXPECT_TRUE(s.isRequestInspectorExpanded && s.isContextInspectorExpanded && s.isPerformanceInspectorExpanded &&
                    s.isGenerationLifecycleInspectorExpanded);
    });
}

TEST(SessionInspectorSelection, AppearingReappliesTheInspectedTurnOnlyWhenItResolves) {
    SessionViewModelFixture f;
    Exchange exchange;
    f.session = exchange.session;
    f.make();
    f.workspace.onMain([&] {
        SessionWorkspaceViewModel& view = *f.view;
        // Nothing inspected: the flags keep their values.
        view.state.isContextInspectorExpanded = false;
        // The context flag is the probe here: reapplying a selection would open that section.
        view.inspectorDidAppear();
        EXPECT_TRUE(view.state.isSessionInspectorExpanded);
        EXPECT_FALSE(view.state.isContextInspectorExpanded);
        // A stale id changes nothing either, and stays.
        const UUID gone = UUID::random();
        // Written straight to the window, so no flag changes at this point. The id matches no turn
        // in the session.
        f.window->selectInspectorTurn(gone, f.session.id);
        view.inspectorDidAppear();
        EXPECT_TRUE(view.state.isSessionInspectorExpanded);
        // The stored id is kept, so appearing does not clear a selection that fails to resolve.
        EXPECT_EQ(f.window->inspectorTurnID(f.session.id), gone);
        // A resolving turn: "Session" folds, the four open.
        f.window->selectInspectorTurn(exchange.user->id, f.session.id);
        // Takes no argument: the turn comes from the window, so it has to be selected there before
        // the inspector appears.
        view.inspectorDidAppear();
        EXPECT_FALSE(view.state.isSessionInspectorExpanded);
        EXPECT_TRUE(view.state.isContextInspectorExpanded && view.state.isGenerationLifecycleInspectorExpanded);
    });
}

TEST(SessionInspectorContent, StoredAttachmentRowsAreDividedAndEndWithTheVerifyButton) {
    SessionViewModelFixture f;
    // Three attachments give six items: rows at 0, 2 and 4, dividers at 1 and 3, and the button at
    // 5. Dividers stand between rows, with none ahead of the button.
    f.session.attachments = {textAttachment("a.txt"), textAttachment("b.txt"), textAttachment("c.txt")};
    f.make();
    f.workspace.onMain([&] {
        const std::vector<Item> items = f.view->storedAttachmentItems();
        ASSERT_EQ(items.size(), 6u);
        EXPECT_EQ(items[0].identifier, "stored-attachment-" + f.session.attachments[0].id.uuidString());
        EXPECT_EQ(items[1].kind, Item::Kind::divider);
        EXPECT_EQ(items[3].kind, Item::Kind::divider);
        EXPECT_EQ(items[4].identifier, "stored-attachment-" + f.session.attachments[2].id.uuidString());
        EXPECT_EQ(items[5].identifier, "verify-stored-session-attachments");
        EXPECT_EQ(describe(items[5]), "button Verify Stored Files");
        // Building the whole content must give the same items as the direct call, so the section
        // cannot drift away from `storedAttachmentItems`.
        const SessionInspectorContent content = f.view->inspectorContent();
        const InspectorSectionContent* stored = content.section(SessionInspectorFlag::storedAttachments);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->items, items);
    });
}

// ---- Session metadata ----

TEST(SessionInspectorSessionMetadata, RowsNotebookFolderFlagsAndCounts) {
    KORVELSession session = sampleSession("Harbour log", Date{1000});
    // The second argument is the notebook's name, the third a pointer to the known folders, which
    // may be null as here. Without a folder id on the session there is no "Folder" row, which
    // leaves nine rows.
    std::vector<std::string> rows = lines(Sections::sessionMetadata(session, std::nullopt, nullptr));
    EXPECT_EQ(rows, (std::vector<std::string>{"Title: Harbour log", "Session ID: " + session.id.uuidString(),
                                              "Created: " + localizedMessageTimestamp(Date{1000}),
                                              "Updated: " + localizedMessageTimestamp(Date{1000}), "Pinned: No", "State: Active",
                                              "Notebook: Unassigned", "Turns: 0", "Stored attachments: 0"}));

    KORVELNotebookFolder folder;
    folder.id = UUID::random();
    folder.name = "Spring tides";
    const std::vector<KORVELNotebookFolder> folders = {folder};
    session.isPinned = true;
    session.isArchived = true;
    session.folderID = folder.id;
    std::vector<Item> items = Sections::sessionMetadata(session, std::string("Coast"), &folders);
    EXPECT_EQ(value(items, "Pinned"), "Yes");
    EXPECT_EQ(value(items, "State"), "Archived");
    EXPECT_EQ(value(items, "Notebook"), "Coast");
    EXPECT_EQ(value(items, "Folder"), "Spring tides");
    // The nine rows from above plus "Folder".
    EXPECT_EQ(items.size(), 10u);

    // A Folder missing from the model: the identifier in upper case.
    const UUID unknown = UUID::random();
    session.folderID = unknown;
    // Without a notebook name the row would read "Unassigned" again, but the folder still gets its
    // row because the session holds an id.
    items = Sections::sessionMetadata(session, std::nullopt, &folders);
    EXPECT_EQ(value(items, "Folder"), unknown.uuidString());
    // `npos` means that no lower-case hex letter was found.
    EXPECT_EQ(value(items, "Folder").find_first_of("abcdef"), std::string::npos);
}

TEST(SessionInspectorSessionMetadata, TheViewModelNamesTheNotebookAndFolderOfTheModel) {
    SessionViewModelFixture f;
    KORVELProject project;
    project.id = UUID::random();
    project.name = "Coast";
    KORVELNotebookFolder folder;
    folder.id = UUID::random();
    // A project serves as the notebook, so the folder is tied to it by the project's id.
    folder.notebookID = project.id;
    folder.name = "Spring tides";
    f.session.projectID = project.id;
    f.session.folderID = folder.id;
    f.make();
    f.workspace.onMain([&] {
        // The names enter the model after `make()`. They still show up because the content is
        // built when `inspectorContent` is called.
        f.model().projects.set({project});
        f.model().notebookFolders.set({folder});
        const SessionInspectorContent content = f.view->inspectorContent();
        const InspectorSectionContent* section = content.section(SessionInspectorFlag::session);
        ASSERT_NE(section, nullptr);
        EXPECT_EQ(value(section->items, "Notebook"), "Coast");
        EXPECT_EQ(value(section->items, "Folder"), "Spring tides");
    });
}

// ---- Selected request ----

TEST(SessionInspectorSelectedRequest, RowsFromTheTurnAndTheSnapshotItsRequestCarries) {
    // No snapshot anywhere: rows 1 to 7 only.
    Exchange bare(std::nullopt);
    // "Origin" would come second, but an ordinary turn has no such row, so six labels remain.
    EXPECT_EQ(labels(Sections::selectedRequest(*bare.reply, bare.session)),
              (std::vector<std::string>{"Selected turn", "Turn ID", "Request ID", "State", "Created", "Completed"}));
    // Counts items of any kind, where `labels` counts rows only; six in both means no note or
    // empty state is mixed in.
    EXPECT_EQ(Sections::selectedRequest(*bare.reply, bare.session).size(), 6u);
    EXPECT_EQ(value(Sections::selectedRequest(*bare.reply, bare.session), "Completed"), "Not recorded");
    // The state and role follow the turn passed in, so the user turn and the reply of one request
    // differ in this row.
    EXPECT_EQ(value(Sections::selectedRequest(*bare.user, bare.session), "Selected turn"), "User");
    EXPECT_EQ(value(Sections::selectedRequest(*bare.reply, bare.session), "State"), "Completed");

    // The reply has no snapshot of its own: the user turn's gives the snapshot rows.
    KORVELRequestSnapshot snapshot;
    snapshot.contextStrategy = KORVELContextStrategy::recentTurns;
    Exchange local(snapshot);
    // The reply's label comes from the session's companion character; `oska` is shown as "NYLA".
    local.session.companionCharacter = KORVELCompanionCharacter::oska;
    std::vector<Item> items = Sections::selectedRequest(*local.reply, local.session);
    EXPECT_EQ(value(items, "Selected turn"), "NYLA");
    EXPECT_EQ(value(items, "Snapshot"), localizedMessageTimestamp(Date{1000}));
    EXPECT_EQ(value(items, "Context strategy"), "Recent turns");
    // Nothing was requested in this snapshot. A local request reports that as "Automatic", and the
    // Client request below as "Provider default".
    EXPECT_EQ(value(items, "Output requested"), "Automatic");
    EXPECT_EQ(value(items, "Output effective"), "0 tokens");
    EXPECT_EQ(value(items, "Provider"), "<absent>");
    EXPECT_EQ(value(items, "Origin"), "<absent>");

    // A Client snapshot with both links.
    snapshot.provider = clientIdentity();
    snapshot.retryOfRequestID = UUID::random();
    snapshot.fallbackFromRequestID = UUID::random();
    Exchange client(snapshot);
    client.session.turns[1].origin = KORVELTurnOrigin::appModelDisclosure;
    const std::vector<std::string> rows = lines(Sections::selectedRequest(client.session.turns[1], client.session));
    // Skips the seven rows taken from the turn: selected turn, origin, turn id, request id, state,
    // created and completed. The snapshot's rows start right after them.
    const std::vector<std::string> tail(rows.begin() + 7, rows.end());
    EXPECT_EQ(rows[1], "Origin: KORVEL app information; no model request sent");
    // The usage sentence has no label because it is a plain note between the provider rows and the
    // links. The two links come last and appear just when their ids are set, as the local case
    // above shows by size of its output.
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "Snapshot: " + localizedMessageTimestamp(Date{1000}),
                        "Context strategy: Recent turns",
                        "Output requested: Provider default",
                        "Output effective: Provider default",
                        "Provider: Harbour Server",
                        "Destination: https://models.example/v1/",
                        "Protocol: OpenAI-compatible Chat Completions",
                        "Configuration: " + snapshot.provider->configurationVersion.uuidString(),
                        "Requested model: harbour-large",
                        "Provider usage, when reported, is not a local token measurement. This profile has no exact remote context-fit check.",
                        "Retry of: " + snapshot.retryOfRequestID->uuidString(),
                        "Fallback from request: " + snapshot.fallbackFromRequestID->uuidString(),
                    }));
}

// ---- Context sent ----

TEST(SessionInspectorContext, WithoutASnapshotOnlyTheEmptyState) {
    Exchange bare(std::nullopt);
    // Without a snapshot the section is a single message, not a list of rows with zeros that would
    // look like recorded values.
    EXPECT_EQ(lines(Sections::contextSent(*bare.reply, bare.session)),
              (std::vector<std::string>{"! No request snapshot / Select a turn associated with a saved Local-model request."}));
}

TEST(SessionInspectorContext, CountsPreflightAppInformationHeadingsAndOmissions) {
    KORVELRequestSnapshot snapshot;
    // Random ids will do, since the row shows how many there are and the turns need not exist in
    // the session.
    snapshot.includedTurnIDs = {UUID::random(), UUID::random()};
    snapshot.budget.directPromptCharacters = 12;
    snapshot.budget.directPromptUTF8Bytes = 14;
    // Set without a limit to compare against, so the first case below has no preflight row.
    snapshot.budget.transmittedCharacters = 900;
    snapshot.transmittedText = "Earlier turns\n\nWhen is high water?";
    // Each omission becomes its own info note, with its text unchanged and in the stored order.
    snapshot.omissions = {"No attachments were selected or transmitted.", "Older turns were left out."};
    snapshot.budget.measurementNote = "Measured by characters.";
    {
        // Each case builds a new exchange because the constructor copies the snapshot; later edits
        // to `snapshot` do not reach one that already exists.
        Exchange exchange(snapshot);
        const std::vector<std::string> rows = lines(Sections::contextSent(*exchange.reply, exchange.session));
        EXPECT_EQ(rows, (std::vector<std::string>{"Included turns: 2", "Direct prompt: 12 characters \u00B7 14 UTF-8 bytes", "Attachments: 0",
                                                  "# Exact transmitted text", "[Earlier turns\n\nWhen is high water?]",
                                                  "(i) No attachments were selected or transmitted.", "(i) Older turns were left out.",
                                                  "[Measured by characters.]"}));
    }
    // Both counts: the preflight row; a summary id; empty app information still shows its block.
    snapshot.budget.provisionalContextCharacterLimit = 1000;
    snapshot.includedSummaryID = UUID::random();
    // Set but empty is not the same as unset. The first case left it unset and got no block; here
    // the heading, a placeholder and the prefix sentence appear, and the heading over the
    // transmitted text changes as well.
    snapshot.companionProviderInstructions = "";
    snapshot.transmittedText = "";
    snapshot.omissions.clear();
    snapshot.budget.measurementNote = "";
    {
        Exchange exchange(snapshot);
        const std::vector<std::string> rows = lines(Sections::contextSent(*exchange.reply, exchange.session));
        // The 900 was set before the first case and the limit of 1000 was added since, so the
        // preflight row can now be formed. Each empty text gets a placeholder of its own, while
        // the cleared omissions leave nothing behind.
        EXPECT_EQ(rows, (std::vector<std::string>{
                            "Included turns: 2", "Direct prompt: 12 characters \u00B7 14 UTF-8 bytes", "Attachments: 0",
                            "Included summary: " + snapshot.includedSummaryID->uuidString(),
                            "Context preflight: 900 of 1000 provisional characters", "# App information sent with this request",
                            "[(empty) No app information was recorded.]",
                            "The Client request prefixed this information to the conversation text in one user message.",
                            "# Conversation text \u00B7 app information prefixed on send", "[(empty) No transmitted text was recorded.]",
                            "[(empty) No context measurement note was recorded.]"}));
        // An app-information turn: prepared text, whatever else the snapshot holds.
        exchange.session.turns[1].origin = KORVELTurnOrigin::appModelDisclosure;
        // Looks for the heading alone. The snapshot still holds app information, yet the turn's
        // origin decides the wording.
        EXPECT_TRUE(contains(lines(Sections::contextSent(exchange.session.turns[1], exchange.session)), "# Prepared text \u00B7 not transmitted"));
    }
    // Only one of the two counts: no preflight row.
    snapshot.budget.transmittedCharacters.reset();
    Exchange exchange(snapshot);
    // The limit of 1000 is still set, but without the transmitted count there is nothing to put in
    // front of "of 1000".
    EXPECT_EQ(value(Sections::contextSent(*exchange.reply, exchange.session), "Context preflight"), "<absent>");
}

// ---- Model ----

TEST(SessionInspectorModel, LocalIdentityAuditAndItsAbsence) {
    // No snapshot: Local, the turn's own identity, and no audit without a catalogue.
    Exchange bare(std::nullopt);
    // With no snapshot to read, model id and revision come from the reply itself. The last
    // argument is the base address for the model page link.
    EXPECT_EQ(lines(Sections::model(*bare.reply, bare.session, nullptr, "https://huggingface.co/")),
              (std::vector<std::string>{"Provider: Local", "Execution: Selected model", "Model ID: CM-tide", "Revision: rev-1",
                                        "! Model audit metadata unavailable / The saved model ID and revision remain visible above."}));

    const CuratedModelCatalogue catalogue = catalogueWith("example/tide-small");
    // The default snapshot is stamped with the id and revision that the catalogue lists, so the
    // audit data is found.
    Exchange local;
    // The link is formed from the base address followed by the catalogue's repository.
    EXPECT_EQ(lines(Sections::model(*local.reply, local.session, &catalogue, "https://huggingface.co/")),
              (std::vector<std::string>{"Provider: Local", "Execution: Selected model", "Model ID: CM-tide", "Revision: rev-1",
                                        "Name: Tide Small", "Publisher: Example Labs", "Licence: apache-2.0",
                                        "Model licence summary: Commercial use allowed under the licence.",
                                        "link Open model page on Hugging Face -> https://huggingface.co/example/tide-small"}));
    // A repository that forms no address: the four rows without the link.
    const CuratedModelCatalogue broken = catalogueWith("exa mple/[tide");
    const std::vector<std::string> rows = lines(Sections::model(*local.reply, local.session, &broken, "https://huggingface.co/"));
    // Four identity rows plus four audit rows. The space and the open bracket in the repository
    // cost the link but none of the other audit data.
    EXPECT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows.back(), "Model licence summary: Commercial use allowed under the licence.");

    // Another revision than the catalogue's: unavailable, the saved values above it.
    local.session.turns[0].requestSnapshot->modelRevision = "rev-2";
    // The row shows "rev-2" although the reply still says "rev-1", so the snapshot takes
    // precedence over the turn. The audit looks up that same revision, so details listed for
    // "rev-1" are not shown for a different one.
    const std::vector<std::string> other = lines(Sections::model(*local.reply, local.session, &catalogue, "https://huggingface.co/"));
    EXPECT_EQ(other[3], "Revision: rev-2");
    EXPECT_EQ(other.back(), "! Model audit metadata unavailable / The saved model ID and revision remain visible above.");
}

TEST(SessionInspectorModel, FallbackRowsAndClientIdentity) {
    KORVELRequestSnapshot snapshot;
    // The id alone marks the request as a fallback. The values that were not stored are still
    // listed, as "Not recorded".
    snapshot.fallbackFromModelID = "CM-large";
    {
        Exchange exchange(snapshot);
        const std::vector<std::string> rows = lines(Sections::model(*exchange.reply, exchange.session, nullptr, "https://huggingface.co/"));
        // Leaves out the provider row at the front and stops before the audit message, which keeps
        // the five fallback rows.
        EXPECT_EQ(std::vector<std::string>(rows.begin() + 1, rows.begin() + 6),
                  (std::vector<std::string>{"Execution: Fallback", "Requested model ID: CM-large", "Requested revision: Not recorded",
                                            "Fallback reason code: Not recorded", "Fallback reason: Not recorded"}));
    }
    snapshot.fallbackFromModelRevision = "rev-9";
    snapshot.fallbackReasonCode = RuntimeErrorCode::insufficientMemory;
    snapshot.fallbackReason = "Not enough memory.";
    // With the id gone the execution reads "Selected model" again, even though the revision, code
    // and reason are still set.
    snapshot.fallbackFromModelID.reset();
    snapshot.provider = clientIdentity();
    const CuratedModelCatalogue catalogue = catalogueWith("example/tide-small");
    Exchange client(snapshot);
    // The catalogue lists this very model and revision, yet a Client request gets no audit rows:
    // the local listing says nothing about what a remote server runs.
    EXPECT_EQ(lines(Sections::model(*client.reply, client.session, &catalogue, "https://huggingface.co/")),
              (std::vector<std::string>{"Provider: Harbour Server", "Execution: Selected model", "Model ID: CM-tide",
                                        "Model ID source: Selected Client connection",
                                        "Serving weights: Not independently verified by KORVEL"}));
    snapshot.provider.reset();
    snapshot.fallbackFromModelID = "CM-large";
    Exchange full(snapshot);
    // The reason code is shown by the name of its enum value.
    EXPECT_EQ(value(Sections::model(*full.reply, full.session, nullptr, ""), "Fallback reason code"), "insufficientMemory");
}

// ---- Performance and memory ----

TEST(SessionInspectorPerformance, BinaryMemoryInTheCLocale) {
    // Amounts below 1073741824 bytes are given in MiB, from there on in GiB. One byte less still
    // counts as MiB and rounds to 1024.00. The exact byte count in brackets keeps what rounding
    // loses: the largest 64-bit value shows as a whole number of GiB.
    EXPECT_EQ(binaryMemory(0), "0.00 MiB (0 bytes)");
    EXPECT_EQ(binaryMemory(262144), "0.25 MiB (262144 bytes)");
    EXPECT_EQ(binaryMemory(1073741823ULL), "1024.00 MiB (1073741823 bytes)");
    EXPECT_EQ(binaryMemory(1073741824ULL), "1.00 GiB (1073741824 bytes)");
    EXPECT_EQ(binaryMemory(std::numeric_limits<std::uint64_t>::max()), "17179869184.00 GiB (18446744073709551615 bytes)");
    // The user's locale does not reach it.
    const QLocale previous;
    // German writes a decimal comma, so a formatter that followed the default locale would give
    // "0,25" here.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(binaryMemory(262144), "0.25 MiB (262144 bytes)");
    // The default locale is shared by the whole process, so leaving it German would affect tests
    // that run later. The check above is an EXPECT, which lets a failure still reach this line.
    QLocale::setDefault(previous);
}

TEST(SessionInspectorPerformance, BudgetBlockWithIncrementalMemoryAndClientDefaults) {
    KORVELRequestSnapshot snapshot;
    snapshot.budget.exactPromptTokens = 40;
    snapshot.budget.effectiveOutputTokens = 512;
    snapshot.budget.validatedModelContextTokens = 8192;
    // A cap of zero is a recorded value and prints as "0 tokens"; a missing value prints as
    // "Unavailable".
    snapshot.budget.runtimeOutputCapTokens = 0;
    // The order is kept, and the names are joined with commas in one row.
    snapshot.budget.outputBudgetReasonCodes = std::vector{KORVELOutputBudgetReasonCode::automaticMaximum,
                                                          KORVELOutputBudgetReasonCode::memoryCapApplied};
    LocalRequestMemoryCalculation memory;
    memory.availableBytesBeforeReservation = 1073741824ULL;
    memory.reservedBytes = 1048576;
    memory.bytesPerTokenUpperBound = 262144;
    memory.allocationStepTokens = 256;
    memory.evidenceID = "memory-evidence-1";
    // Chooses the wording of the memory rows: with it they read "Reply ceiling (incremental
    // memory)" and "Initial cache lease", without it "Memory-admissible output" and "Reserved".
    memory.usesIncrementalReservation = true;
    // Copies the calculation, so the changes made to `memory` further down count only once it is
    // assigned again.
    snapshot.budget.memoryCalculation = memory;
    Exchange local(snapshot);
    // The snapshot sits on the user turn and the reply has no metrics yet, so just the budget rows
    // appear.
    EXPECT_EQ(lines(Sections::performance(*local.user, local.session)),
              (std::vector<std::string>{"Exact prompt tokens: 40", "Effective output cap: 512 tokens", "Model context: 8192 tokens",
                                        "Remaining context: Unavailable", "Runtime output cap: 0 tokens",
                                        "Reply ceiling (incremental memory): Unavailable",
                                        "Budget reasons: automaticMaximum, memoryCapApplied",
                                        "Available before reservation: 1.00 GiB (1073741824 bytes)",
                                        "Initial cache lease: 1.00 MiB (1048576 bytes)",
                                        "KV cache upper bound: 0.25 MiB (262144 bytes) per token \u00B7 256-token blocks",
                                        "Memory evidence: memory-evidence-1"}));

    // A one-shot reservation with a fixed allowance; a Client request without memory evidence.
    memory.usesIncrementalReservation.reset();
    memory.fixedBytesUpperBound = 2048;
    snapshot.budget.memoryCalculation = memory;
    Exchange oneShot(snapshot);
    const std::vector<Item> items = Sections::performance(*oneShot.user, oneShot.session);
    // An unset flag is treated as a one-shot reservation.
    EXPECT_EQ(value(items, "Memory-admissible output"), "Unavailable");
    EXPECT_EQ(value(items, "Reserved"), "1.00 MiB (1048576 bytes)");
    // 2048 bytes are about 0.002 MiB and round to 0.00, so the byte count is what makes the value
    // readable.
    EXPECT_EQ(value(items, "Bounded cache allowance"), "0.00 MiB (2048 bytes)");

    // Clears the memory calculation along with the counts, which removes the memory rows below.
    snapshot.budget = {};
    snapshot.provider = clientIdentity();
    Exchange client(snapshot);
    // The two output caps are left to the provider and say so. The prompt, context and admissible
    // output are measurements nobody supplied, hence "Unavailable".
    EXPECT_EQ(lines(Sections::performance(*client.user, client.session)),
              (std::vector<std::string>{"Exact prompt tokens: Unavailable", "Effective output cap: Provider default",
                                        "Model context: Unavailable", "Remaining context: Unavailable",
                                        "Runtime output cap: Provider default", "Memory-admissible output: Unavailable"}));
}

TEST(SessionInspectorPerformance, GenerationBlockThroughputTimesAndTheEmptyState) {
    Exchange bare(std::nullopt);
    EXPECT_EQ(lines(Sections::performance(*bare.user, bare.session)),
              (std::vector<std::string>{"! No performance record / Performance data is attached to completed or interrupted Local-model requests."}));

    KORVELGenerationMetrics metrics = KORVELGenerationMetrics::fresh();
    metrics.exactGeneratedTokens = 120;
    metrics.streamedChunkCount = 7;
    metrics.streamedUTF8Bytes = 480;
    metrics.promptProcessingSeconds = 0.5;
    // With 120 tokens this gives 120 / 4 = 30.00 tokens per second.
    metrics.generationSeconds = 4;
    metrics.runtimeStopReason = RuntimeGenerationStopReason::stop;
    metrics.generationStartedAt = Date{2000};
    // Both times are counted from the generation start at 2000: the first chunk at 2000.25 gives
    // 0.250 seconds, the end at 2004.5 gives 4.500.
    metrics.firstChunkAt = Date{2000.25};
    metrics.terminalAt = Date{2004.5};
    // The metrics belong to the reply while the user turn is passed in, so the section has to find
    // the reply of the same request.
    bare.session.turns[1].generationMetrics = metrics;
    EXPECT_EQ(lines(Sections::performance(*bare.user, bare.session)),
              (std::vector<std::string>{"Output tokens: 120", "Stream chunks: 7", "Stream bytes: 480 UTF-8 bytes",
                                        "Prompt processing: 0.500 seconds", "Model generation: 4.000 seconds",
                                        "Throughput: 30.00 tokens/second", "Runtime stop: stop",
                                        "First chunk: 0.250 seconds after generation start", "Elapsed: 4.500 seconds"}));

    struct Case {
        std::optional<std::int64_t> tokens;
        std::optional<double> seconds;
    };
    // Throughput needs a token count and a duration that are both present and above zero. Zero
    // seconds would otherwise divide by zero, and zero tokens drops the row too.
    for (const Case& c : {Case{0, 4.0}, Case{120, 0.0}, Case{std::nullopt, 4.0}, Case{120, std::nullopt}}) {
        // Starts from the full metrics each round, so a missing row can only stem from the two
        // fields changed here.
        KORVELGenerationMetrics changed = metrics;
        changed.exactGeneratedTokens = c.tokens;
        changed.generationSeconds = c.seconds;
        bare.session.turns[1].generationMetrics = changed;
        const std::vector<Item> items = Sections::performance(*bare.user, bare.session);
        EXPECT_EQ(value(items, "Throughput"), "<absent>");
        // The duration row asks just whether a value exists, so 0.0 seconds is still shown while
        // its throughput is not.
        EXPECT_EQ(value(items, "Model generation") != "<absent>", c.seconds.has_value());
    }
    metrics.generationStartedAt.reset();
    bare.session.turns[1].generationMetrics = metrics;
    const std::vector<Item> items = Sections::performance(*bare.user, bare.session);
    // Both rows are differences from the generation start, so neither can be given without it,
    // although the two end points are still recorded.
    EXPECT_EQ(value(items, "Elapsed"), "<absent>");
    EXPECT_EQ(value(items, "First chunk"), "<absent>");
}

// ---- Lifecycle, transmitted attachments and errors ----

TEST(SessionInspectorLifecycle, NoReplyNoteMilestonesAndTheirAbsence) {
    // The second argument leaves out the reply, so `lonely.reply` is null and just the user turn
    // may be used.
    Exchange lonely(std::nullopt, false);
    lonely.session.companionCharacter = KORVELCompanionCharacter::tarin;
    // The message names the session's companion character, here `tarin`, as the reply's author.
    EXPECT_EQ(lines(Sections::generationLifecycle(*lonely.user, lonely.session)),
              (std::vector<std::string>{"! No response record / This request has no paired TARIN response."}));

    // An assistant turn always has "Assistant turn created"; without metrics there is no note.
    Exchange exchange(std::nullopt);
    const std::vector<std::string> rows = lines(Sections::generationLifecycle(*exchange.reply, exchange.session));
    // The milestone is one group with a title and a detail line. Its time is in ISO 8601 form,
    // unlike the errors section below, which shows the same event in localized form.
    EXPECT_EQ(rows, (std::vector<std::string>{"# Recorded lifecycle", "{Assistant turn created; " + Date{1001}.iso8601() +
                                                                           " \u00B7 Durable response placeholder created}"}));
    KORVELGenerationMetrics metrics = KORVELGenerationMetrics::fresh();
    // The metrics exist but their note is empty, so a placeholder is shown ahead of the recorded
    // milestones.
    metrics.note = "";
    exchange.session.turns[1].generationMetrics = metrics;
    EXPECT_EQ(lines(Sections::generationLifecycle(*exchange.reply, exchange.session)).front(),
              "[(empty) No generation note was recorded.]");
}

TEST(SessionInspectorAttachments, CardsPerReferenceWithSizeAndDigestWhenKnown) {
    Exchange bare(std::nullopt);
    const std::vector<std::string> none = {"! No transmitted attachments / This request snapshot contains no attachment references."};
    // A request without a snapshot and one whose snapshot lists no references give the same
    // message.
    EXPECT_EQ(lines(Sections::transmittedAttachments(*bare.reply, bare.session)), none);
    Exchange empty;
    EXPECT_EQ(lines(Sections::transmittedAttachments(*empty.reply, empty.session)), none);

    KORVELAttachmentReference full = KORVELAttachmentReference::transmittedReference(textAttachment("notes.txt"));
    // Replaces the size of the sample text with a fixed one: 1536 / 1024 gives the "1.50 kB"
    // expected below.
    full.byteCount = 1536;
    // Leaves format, size and digest unset. The card then drops the size row but keeps the other
    // two as "Unavailable".
    KORVELAttachmentReference sparse;
    sparse.id = UUID::random();
    sparse.displayName = "scan.pdf";
    // Free text that the card repeats as stored, so states need not come from a fixed list.
    sparse.transmissionState = "omitted by budget";
    KORVELRequestSnapshot snapshot;
    snapshot.attachmentReferences = {full, sparse};
    Exchange exchange(snapshot);
    const std::vector<Item> cards = Sections::transmittedAttachments(*exchange.reply, exchange.session);
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_TRUE(cards[0].isCard);
    // The file name is the card's heading, and the digest is read back from the reference because
    // it depends on the sample's content.
    EXPECT_EQ(describe(cards[0]), "{# notes.txt; State: TRANSMITTED; Format: Plain text; Size: 1.50 kB; SHA-256: " +
                                      *full.contentSHA256 + "}");
    EXPECT_EQ(describe(cards[1]), "{# scan.pdf; State: omitted by budget; Format: Unavailable; SHA-256: Unavailable}");
}

TEST(SessionInspectorErrors, CodeMessageEmptyStatesAndMilestones) {
    // No reply: the user turn itself is reported, and it has no milestones.
    Exchange lonely(std::nullopt, false);
    lonely.session.turns[0].errorCode = RuntimeErrorCode::generationFailed;
    // With a code but no message, the code row stands alone: neither a placeholder nor the "No
    // recorded error" message joins it.
    EXPECT_EQ(lines(Sections::errors(*lonely.user, lonely.session)), (std::vector<std::string>{"Error code: generationFailed"}));

    Exchange exchange(std::nullopt);
    // Shared by the cases below because a reply has this milestone whatever its state, after the
    // error or the message in its place.
    const std::string created = "{# Assistant turn created; " + localizedMessageTimestamp(Date{1001}) + " \u00B7 Durable response placeholder created}";
    // The user turn is passed in, but the milestone is the reply's: when a reply exists, it is the
    // turn that gets reported.
    EXPECT_EQ(lines(Sections::errors(*exchange.user, exchange.session)),
              (std::vector<std::string>{"! No recorded error / This request has no persisted failure detail.", created}));
    exchange.session.turns[1].state = KORVELTurnState::streaming;
    // With no error stored, the state selects the explanation: a streaming reply is called active,
    // a completed one has no failure detail.
    EXPECT_EQ(lines(Sections::errors(*exchange.reply, exchange.session)).front(), "! No recorded error / This request is currently active.");
    exchange.session.turns[1].state = KORVELTurnState::failed;
    exchange.session.turns[1].errorMessage = "";
    // A message that is set but empty still counts as a recorded error, so a placeholder takes the
    // place of the "No recorded error" message.
    EXPECT_EQ(lines(Sections::errors(*exchange.reply, exchange.session)),
              (std::vector<std::string>{"[(empty) No error message recorded.]", created}));

    TurnLifecycleEvent event;
    event.occurredAt = Date{1001};
    // The event has no detail, so the line ends right after the separator.
    EXPECT_EQ(inspectorMilestoneLine(event), localizedMessageTimestamp(Date{1001}) + " \u00B7 ");
}
