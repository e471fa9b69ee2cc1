/*
 * Turns a Session and its selected turn into the inspector's content: a list of sections and loose
 * items held as plain values, with no widgets involved. makeSessionInspectorContent is the entry
 * point; it resolves the turn, calls one builder for each turn section and wraps the results in
 * order. The builders look up the request snapshot or the assistant's reply through the Resolver,
 * and a null result leads to fewer rows or an empty state. The Item factories at the top fix how
 * each kind uses the shared label and text fields.
 */
#include "Views/Workspace/SessionInspectorContent.h"

#include <QLocale>
#include <QString>

#include <cinttypes>
#include <cstdio>

#include "Application/Workspace/SessionInspectorEvidenceResolver.h"
#include "Application/Workspace/TurnLifecycleProjection.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Sessions/KORVELNotebookFolder.h"
#include "LocalModels/LocalModelAuditMetadata.h"
#include "Views/Workspace/SessionMessageTexts.h"
#include "Views/Workspace/SessionModelDetailsPresentation.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

namespace Resolver = SessionInspectorEvidenceResolver;
using Item = InspectorItem;

// ---- Items ----

Item Item::row(std::string label, std::string value) {
    Item item;
    item.kind = Kind::row;
    item.label = std::move(label);
    item.text = std::move(value);
    item.isSelectable = true;
    return item;
}

// Empty text is replaced by the given sentence and marked as a placeholder in the secondary tone,
// so a reader can tell "nothing recorded" from recorded text. Only a zero-length string counts as
// empty; a single space is shown as it is.
Item Item::textBlock(const std::string& text, const std::string& empty) {
    Item item;
    item.kind = Kind::textBlock;
    item.isPlaceholder = text.empty();
    item.text = item.isPlaceholder ? empty : text;
    item.tone = item.isPlaceholder ? Tone::secondary : Tone::primary;
    item.isMonospaced = true;
    item.isSelectable = true;
    return item;
}

// The title travels in label and the message in text, the same two fields a row uses for its name
// and value.
Item Item::emptyState(std::string title, std::string message) {
    Item item;
    item.kind = Kind::emptyState;
    item.label = std::move(title);
    item.text = std::move(message);
    return item;
}

// A caption line in the secondary tone with the information symbol; contextSent uses it for the
// snapshot's omissions.
Item Item::note(std::string text) { return line(std::move(text), Style::caption, Tone::secondary, "info.circle"); }

Item Item::heading(std::string text) {
    Item item = line(std::move(text), Style::caption);
    item.isBold = true;
    return item;
}

// The common builder behind note and heading. Callers that need bold or selectable text set those
// flags on the returned item.
Item Item::line(std::string text, Style style, Tone tone, std::string symbol) {
    Item item;
    item.kind = Kind::label;
    item.text = std::move(text);
    item.style = style;
    item.tone = tone;
    item.symbol = std::move(symbol);
    return item;
}

Item Item::divider() {
    Item item;
    item.kind = Kind::divider;
    return item;
}

// Takes over the children, so a group can hold further groups. The spacing applies between its
// children, and the identifier names the group as a whole.
Item Item::group(std::vector<InspectorItem> children, int spacing, std::string identifier) {
    Item item;
    item.kind = Kind::group;
    item.children = std::move(children);
    item.spacing = spacing;
    item.identifier = std::move(identifier);
    return item;
}

// Blocks hold either a section or a loose item; get_if gives null for the loose ones, which are
// passed over. The result points into blocks, so it is valid only while that list is unchanged.
// Null means the flag has no section, as for stored attachments in a Session without any.
const InspectorSectionContent* SessionInspectorContent::section(SessionInspectorFlag flag) const {
    for (const Block& block : blocks) {
        if (const auto* found = std::get_if<InspectorSectionContent>(&block); found != nullptr && found->flag == flag) return found;
    }
    return nullptr;
}

// "Performance and memory" becomes "session-inspector-section-performance-and-memory". Just spaces
// and the letters A to Z are changed; parentheses and the bytes of non-ASCII characters pass
// through. Since the identifier follows the title, rewording a title changes it, and the context
// section has two identifiers, one for each of its titles.
std::string inspectorSectionIdentifier(std::string_view title) {
    std::string identifier = "session-inspector-section-";
    for (const char character : title) {
        if (character == ' ') {
            identifier += '-';
        } else if (character >= 'A' && character <= 'Z') {
            identifier += static_cast<char>(character - 'A' + 'a');
        } else {
            identifier += character;
        }
    }
    return identifier;
}

// Gives a rounded figure and the exact byte count beside it, which matters where rounding hides
// the amount: 1536 gives "0.00 MiB (1536 bytes)" and 1610612736 gives "1.50 GiB (1610612736
// bytes)". One byte below the limit still counts in MiB and reads "1024.00 MiB".
std::string binaryMemory(std::uint64_t bytes) {
    constexpr std::uint64_t gibibyte = 1073741824ULL;
    // The largest 64-bit value gives 46 characters, so the text is not cut short.
    char buffer[96];
    // snprintf formats in the "C" locale unless the program called setlocale, which this one
    // never does for numbers; the decimal separator is therefore always a period.
    if (bytes < gibibyte) {
        std::snprintf(buffer, sizeof buffer, "%.2f MiB (%" PRIu64 " bytes)", static_cast<double>(bytes) / 1048576.0, bytes);
    } else {
        std::snprintf(buffer, sizeof buffer, "%.2f GiB (%" PRIu64 " bytes)", static_cast<double>(bytes) / static_cast<double>(gibibyte),
                      bytes);
    }
    return buffer;
}

namespace {

// Plain digits without group separators, unlike the throughput and attachment size further down,
// which follow the user's locale.
std::string count(std::int64_t value) { return std::to_string(value); }
std::string tokens(std::int64_t value) { return std::to_string(value) + " tokens"; }
// An absent value and a zero stay distinct: nothing recorded gives "Unavailable", a recorded 0
// gives "0".
std::string countOr(const std::optional<std::int64_t>& value) { return value ? count(*value) : std::string("Unavailable"); }
std::string tokensOr(const std::optional<std::int64_t>& value) { return value ? tokens(*value) : std::string("Unavailable"); }
std::string date(Date value) { return localizedMessageTimestamp(value); }
std::string orNotRecorded(const std::optional<std::string>& value) { return value ? *value : std::string("Not recorded"); }

// Changes a first letter from a to z and nothing else, so "done" becomes "Done", while an empty
// string or one starting with another character comes back unchanged.
std::string capitalised(std::string_view text) {
    std::string result(text);
    if (!result.empty() && result[0] >= 'a' && result[0] <= 'z') result[0] = static_cast<char>(result[0] - 'a' + 'A');
    return result;
}

std::string strategyName(KORVELContextStrategy strategy) {
    switch (strategy) {
        case KORVELContextStrategy::noMemory: return "No memory";
        case KORVELContextStrategy::fullContext: return "Full context";
        case KORVELContextStrategy::recentTurns: return "Recent turns";
        case KORVELContextStrategy::summaryPlusRecent: return "Summary plus recent";
    }
    // Reached only by a value outside the four enumerators. The switch has no default, so a
    // compiler that warns about unhandled enumerators can point here when a strategy is added.
    return "";
}

// This test decides three texts: the extra "Origin" row, the heading above the prepared text and
// the title of the context section. They have to agree that nothing was transmitted, so they share
// it.
bool isAppInformation(const KORVELTurn& turn) { return turn.origin == KORVELTurnOrigin::appModelDisclosure; }

std::string personaName(const KORVELSession& session) { return assistantDisplayName(session.companionCharacter); }

}  // namespace

// Joins the localized time and the event's detail with a middle dot; the errors section uses it
// for its milestones.
std::string inspectorMilestoneLine(const TurnLifecycleEvent& event) { return date(event.occurredAt) + " \u00B7 " + event.detail; }

namespace SessionInspectorSections {

// Describes the Session itself, whatever turn is selected. A missing notebook name is shown as
// "Unassigned", whereas a Session without a folder gets no folder row at all.
std::vector<Item> sessionMetadata(const KORVELSession& session, const std::optional<std::string>& notebookName,
                                  const std::vector<KORVELNotebookFolder>* folders) {
    std::vector<Item> items;
    items.push_back(Item::row("Title", session.title));
    items.push_back(Item::row("Session ID", session.id.uuidString()));
    items.push_back(Item::row("Created", date(session.createdAt)));
    items.push_back(Item::row("Updated", date(session.updatedAt)));
    items.push_back(Item::row("Pinned", session.isPinned ? "Yes" : "No"));
    items.push_back(Item::row("State", session.isArchived ? "Archived" : "Active"));
    items.push_back(Item::row("Notebook", notebookName ? *notebookName : std::string("Unassigned")));
    if (session.folderID) {
        // The folder's ID stands in until a name is found, so a null folder list or a folder
        // missing from it still leaves the reader something to identify it by.
        std::string name = session.folderID->uuidString();
        if (folders != nullptr) {
            for (const KORVELNotebookFolder& folder : *folders) {
                if (folder.id == *session.folderID) {
                    name = folder.name;
                    break;
                }
            }
        }
        items.push_back(Item::row("Folder", std::move(name)));
    }
    items.push_back(Item::row("Turns", count(static_cast<std::int64_t>(session.turns.size()))));
    items.push_back(Item::row("Stored attachments", count(static_cast<std::int64_t>(session.attachments.size()))));
    return items;
}

// The first rows come from the turn and are present for any turn; those from "Snapshot" on need
// the saved request.
std::vector<Item> selectedRequest(const KORVELTurn& turn, const KORVELSession& session) {
    std::vector<Item> items;
    items.push_back(Item::row("Selected turn", turn.role == KORVELTurnRole::user ? std::string("User") : personaName(session)));
    if (isAppInformation(turn)) items.push_back(Item::row("Origin", "KORVEL app information; no model request sent"));
    items.push_back(Item::row("Turn ID", turn.id.uuidString()));
    items.push_back(Item::row("Request ID", turn.requestID.uuidString()));
    items.push_back(Item::row("State", capitalised(rawValue(turn.state))));
    items.push_back(Item::row("Created", date(turn.createdAt)));
    items.push_back(Item::row("Completed", turn.completedAt ? date(*turn.completedAt) : std::string("Not recorded")));
    const KORVELRequestSnapshot* snapshot = Resolver::snapshot(&turn, session);
    // Everything below dereferences the snapshot, so a turn without one ends here with the rows
    // gathered so far.
    if (snapshot == nullptr) return items;
    items.push_back(Item::row("Snapshot", date(snapshot->capturedAt)));
    items.push_back(Item::row("Context strategy", strategyName(snapshot->contextStrategy)));
    items.push_back(Item::row("Output requested",
                              SessionWorkspaceViewModel::outputLimitLabel(snapshot->parameters.requestedMaxOutputTokens, *snapshot, "Automatic")));
    items.push_back(Item::row("Output effective",
                              SessionWorkspaceViewModel::outputLimitLabel(snapshot->parameters.effectiveMaxOutputTokens, *snapshot, "0 tokens")));
    // Present for a request sent through a Client connection. The rows show the connection as the
    // snapshot recorded it, not the settings in force now.
    if (const auto& provider = snapshot->provider) {
        items.push_back(Item::row("Provider", provider->connectionName));
        items.push_back(Item::row("Destination", provider->baseURL));
        items.push_back(Item::row("Protocol", provider->protocolName));
        items.push_back(Item::row("Configuration", provider->configurationVersion.uuidString()));
        items.push_back(Item::row("Requested model", provider->target.modelID));
        items.push_back(Item::line(
            "Provider usage, when reported, is not a local token measurement. This profile has no exact remote context-fit check.",
            Item::Style::caption, Item::Tone::secondary));
    }
    // The retry and the fallback links are tested separately, so a request that has both shows
    // both.
    if (snapshot->retryOfRequestID) items.push_back(Item::row("Retry of", snapshot->retryOfRequestID->uuidString()));
    if (snapshot->fallbackFromRequestID) {
        items.push_back(Item::row("Fallback from request", snapshot->fallbackFromRequestID->uuidString()));
    }
    return items;
}

// Lists what the saved request held, then the texts themselves. The order of the items is the
// order of reading: sizes first, then app information, then the text with its heading, omissions
// and the measurement note.
std::vector<Item> contextSent(const KORVELTurn& turn, const KORVELSession& session) {
    const KORVELRequestSnapshot* snapshot = Resolver::snapshot(&turn, session);
    if (snapshot == nullptr) {
        return {Item::emptyState("No request snapshot", "Select a turn associated with a saved Local-model request.")};
    }
    const KORVELRequestBudget& budget = snapshot->budget;
    std::vector<Item> items;
    items.push_back(Item::row("Included turns", count(static_cast<std::int64_t>(snapshot->includedTurnIDs.size()))));
    items.push_back(Item::row("Direct prompt", count(budget.directPromptCharacters) + " characters \u00B7 " +
                                                   count(budget.directPromptUTF8Bytes) + " UTF-8 bytes"));
    items.push_back(Item::row("Attachments", count(static_cast<std::int64_t>(snapshot->attachmentReferences.size()))));
    if (snapshot->includedSummaryID) items.push_back(Item::row("Included summary", snapshot->includedSummaryID->uuidString()));
    // Needs both numbers, since one alone says nothing about the fit; 1200 characters against a
    // limit of 8000 reads "1200 of 8000 provisional characters".
    if (budget.transmittedCharacters && budget.provisionalContextCharacterLimit) {
        items.push_back(Item::row("Context preflight", count(*budget.transmittedCharacters) + " of " +
                                                           count(*budget.provisionalContextCharacterLimit) + " provisional characters"));
    }
    // Placed ahead of the conversation text, matching the order in which the two were joined in
    // the message.
    if (const auto& instructions = snapshot->companionProviderInstructions) {
        items.push_back(Item::heading("App information sent with this request"));
        items.push_back(Item::textBlock(*instructions, "No app information was recorded."));
        items.push_back(Item::line("The Client request prefixed this information to the conversation text in one user message.",
                                   Item::Style::caption, Item::Tone::secondary));
    }
    // The order of the tests matters. App information was not sent, so that heading wins even if
    // instructions are recorded. Next comes the case with prefixed instructions, where the text
    // below is just part of the message. "Exact transmitted text" is left for the case where
    // neither applies.
    if (isAppInformation(turn)) {
        items.push_back(Item::heading("Prepared text \u00B7 not transmitted"));
    } else if (snapshot->companionProviderInstructions) {
        items.push_back(Item::heading("Conversation text \u00B7 app information prefixed on send"));
    } else {
        items.push_back(Item::heading("Exact transmitted text"));
    }
    items.push_back(Item::textBlock(snapshot->transmittedText, "No transmitted text was recorded."));
    for (const std::string& omission : snapshot->omissions) items.push_back(Item::note(omission));
    items.push_back(Item::textBlock(budget.measurementNote, "No context measurement note was recorded."));
    return items;
}

// Names the model that served the request. A Client request stops after its model ID, since the
// audit lookup further down is for Local models; a Local one goes on to revision and audit record.
std::vector<Item> model(const KORVELTurn& turn, const KORVELSession& session, const CuratedModelCatalogue* catalogue,
                        std::string_view hubBaseURL) {
    const KORVELRequestSnapshot* snapshot = Resolver::snapshot(&turn, session);
    // True only with a snapshot, which is what allows snapshot->provider to be read below without
    // another null test.
    const bool isClient = snapshot != nullptr && snapshot->provider.has_value();
    // The snapshot's model takes precedence over the turn's, so ID and revision come from the same
    // source and are not mixed.
    const std::string& modelID = snapshot != nullptr ? snapshot->modelID : turn.modelID;
    const std::string& revision = snapshot != nullptr ? snapshot->modelRevision : turn.modelRevision;
    std::vector<Item> items;
    items.push_back(Item::row("Provider", isClient ? snapshot->provider->connectionName : std::string("Local")));
    // The originally requested model ID is what marks a fallback. The revision, code and reason
    // are each optional and show "Not recorded" on their own, so a partial record still appears as
    // a fallback.
    if (snapshot != nullptr && snapshot->fallbackFromModelID) {
        items.push_back(Item::row("Execution", "Fallback"));
        items.push_back(Item::row("Requested model ID", *snapshot->fallbackFromModelID));
        items.push_back(Item::row("Requested revision", orNotRecorded(snapshot->fallbackFromModelRevision)));
        items.push_back(Item::row("Fallback reason code", snapshot->fallbackReasonCode ? std::string(rawValue(*snapshot->fallbackReasonCode))
                                                                                      : std::string("Not recorded")));
        items.push_back(Item::row("Fallback reason", orNotRecorded(snapshot->fallbackReason)));
    } else {
        items.push_back(Item::row("Execution", "Selected model"));
    }
    items.push_back(Item::row("Model ID", modelID));
    if (isClient) {
        items.push_back(Item::row("Model ID source", "Selected Client connection"));
        items.push_back(Item::row("Serving weights", "Not independently verified by KORVEL"));
        return items;
    }
    items.push_back(Item::row("Revision", revision));
    // Looked up by ID and revision together. Without a record the section keeps the two rows above
    // and says that the metadata is unavailable.
    const std::optional<LocalModelAuditMetadata> record = LocalModelAuditMetadata::resolve(modelID, revision, catalogue);
    if (!record) {
        items.push_back(Item::emptyState("Model audit metadata unavailable", "The saved model ID and revision remain visible above."));
        return items;
    }
    items.push_back(Item::row("Name", record->displayName));
    items.push_back(Item::row("Publisher", record->publisher));
    items.push_back(Item::row("Licence", record->licence));
    items.push_back(Item::row("Model licence summary", record->commercialUse));
    // Joined without adding a separator, so the base URL or the repository has to supply the slash
    // between them. If isOpenableURL rejects the result, the section ends without a link.
    const std::string page = std::string(hubBaseURL) + record->repository;
    if (isOpenableURL(page)) {
        Item link;
        link.kind = Item::Kind::link;
        link.label = "Open model page on Hugging Face";
        link.text = page;
        link.identifier = "session-inspector-model-page";
        items.push_back(std::move(link));
    }
    return items;
}

// Draws on two independent sources: the budget rows come from the request snapshot, the measured
// rows from the reply's metrics. Either part can stand alone, as with a request that has a budget
// but no metrics yet. The empty state appears only when both are missing.
std::vector<Item> performance(const KORVELTurn& turn, const KORVELSession& session) {
    const KORVELRequestSnapshot* snapshot = Resolver::snapshot(&turn, session);
    const KORVELTurn* reply = Resolver::assistantTurn(&turn, session);
    // Points into the reply held by the Session and is null both without a reply and for a reply
    // without metrics.
    const KORVELGenerationMetrics* metrics = reply != nullptr && reply->generationMetrics ? &*reply->generationMetrics : nullptr;
    std::vector<Item> items;
    if (snapshot != nullptr) {
        const KORVELRequestBudget& budget = snapshot->budget;
        const auto& memory = budget.memoryCalculation;
        // False when there is no memory calculation or when the calculation leaves the flag unset.
        // It changes two labels, not the values: the reply ceiling and the initial lease are named
        // differently from a full reservation.
        const bool incremental = memory && memory->usesIncrementalReservation.value_or(false);
        items.push_back(Item::row("Exact prompt tokens", countOr(budget.exactPromptTokens)));
        items.push_back(Item::row("Effective output cap", SessionWorkspaceViewModel::outputLimitLabel(budget.effectiveOutputTokens, *snapshot, "0 tokens")));
        items.push_back(Item::row("Model context", tokensOr(budget.validatedModelContextTokens)));
        items.push_back(Item::row("Remaining context", tokensOr(budget.remainingValidatedContextTokens)));
        items.push_back(Item::row("Runtime output cap", SessionWorkspaceViewModel::outputLimitLabel(budget.runtimeOutputCapTokens, *snapshot, "0 tokens")));
        items.push_back(Item::row(incremental ? "Reply ceiling (incremental memory)" : "Memory-admissible output",
                                  tokensOr(budget.memoryAdmissibleOutputTokens)));
        if (budget.outputBudgetReasonCodes) {
            // The separator goes in front of every code but the first, so the list has no trailing
            // comma. A recorded list without codes still gives the row, with an empty value.
            std::string reasons;
            for (const KORVELOutputBudgetReasonCode code : *budget.outputBudgetReasonCodes) {
                if (!reasons.empty()) reasons += ", ";
                reasons += rawValue(code);
            }
            items.push_back(Item::row("Budget reasons", std::move(reasons)));
        }
        // A separate test from the budget itself, because the calculation is optional; without it
        // the token rows above still appear.
        if (memory) {
            items.push_back(Item::row("Available before reservation", binaryMemory(memory->availableBytesBeforeReservation)));
            items.push_back(Item::row(incremental ? "Initial cache lease" : "Reserved", binaryMemory(memory->reservedBytes)));
            items.push_back(Item::row("KV cache upper bound", binaryMemory(memory->bytesPerTokenUpperBound) + " per token \u00B7 " +
                                                                  count(memory->allocationStepTokens) + "-token blocks"));
            if (memory->fixedBytesUpperBound) items.push_back(Item::row("Bounded cache allowance", binaryMemory(*memory->fixedBytesUpperBound)));
            items.push_back(Item::row("Memory evidence", memory->evidenceID));
        }
    }
    if (metrics != nullptr) {
        items.push_back(Item::row("Output tokens", countOr(metrics->exactGeneratedTokens)));
        items.push_back(Item::row("Stream chunks", count(metrics->streamedChunkCount)));
        items.push_back(Item::row("Stream bytes", count(metrics->streamedUTF8Bytes) + " UTF-8 bytes"));
        if (metrics->promptProcessingSeconds) items.push_back(Item::row("Prompt processing", secondsLabel(*metrics->promptProcessingSeconds)));
        if (metrics->generationSeconds) items.push_back(Item::row("Model generation", secondsLabel(*metrics->generationSeconds)));
        // The rate is calculated by the metrics and can be absent, in which case the row is left
        // out. It is written in the default locale with two decimals, so 12.5 reads "12,50" in
        // German.
        if (const std::optional<double> rate = metrics->generationTokensPerSecond()) {
            items.push_back(Item::row("Throughput", (QLocale().toString(*rate, 'f', 2) + QStringLiteral(" tokens/second")).toStdString()));
        }
        if (metrics->runtimeStopReason) items.push_back(Item::row("Runtime stop", std::string(rawValue(*metrics->runtimeStopReason))));
        // Derived from two timestamps, so both must exist. With the generation start at 100.0, a
        // first chunk at 101.5 and the end at 109.0, this row gives 1.5 seconds and "Elapsed"
        // below gives 9.0. Both count from the generation start, not from the creation of the
        // turn.
        if (metrics->generationStartedAt && metrics->firstChunkAt) {
            const double seconds = metrics->firstChunkAt->timeIntervalSinceReferenceDate - metrics->generationStartedAt->timeIntervalSinceReferenceDate;
            items.push_back(Item::row("First chunk", secondsLabel(seconds) + " after generation start"));
        }
        if (metrics->generationStartedAt && metrics->terminalAt) {
            const double seconds = metrics->terminalAt->timeIntervalSinceReferenceDate - metrics->generationStartedAt->timeIntervalSinceReferenceDate;
            items.push_back(Item::row("Elapsed", secondsLabel(seconds)));
        }
    } else if (snapshot == nullptr) {
        items.push_back(Item::emptyState("No performance record", "Performance data is attached to completed or interrupted Local-model requests."));
    }
    return items;
}

// Works on the assistant's reply, even when the selected turn is the user's; without a reply there
// is nothing to list beyond the empty state.
std::vector<Item> generationLifecycle(const KORVELTurn& turn, const KORVELSession& session) {
    const KORVELTurn* reply = Resolver::assistantTurn(&turn, session);
    if (reply == nullptr) {
        return {Item::emptyState("No response record", "This request has no paired " + personaName(session) + " response.")};
    }
    std::vector<Item> items;
    if (reply->generationMetrics) items.push_back(Item::textBlock(reply->generationMetrics->note, "No generation note was recorded."));
    // These rows are ready-made texts, while the empty state at the end tests the projection's
    // events directly. The two checks are separate, so rows and the empty state do not exclude
    // each other here.
    const std::vector<LifecycleRowText> rows = generationLifecycleRowTexts(*reply);
    if (!rows.empty()) {
        items.push_back(Item::heading("Recorded lifecycle"));
        for (const LifecycleRowText& row : rows) {
            Item label = Item::line(row.label, Item::Style::caption2);
            label.isBold = true;
            Item detail = Item::line(row.line, Item::Style::caption2, Item::Tone::secondary);
            // Makes the detail selectable so it can be copied; the bold label above it is left as
            // line() made it.
            detail.isSelectable = true;
            items.push_back(Item::group({std::move(label), std::move(detail)}, 2));
        }
    }
    if (TurnLifecycleProjection::events(*reply).empty()) {
        items.push_back(
            Item::emptyState("No lifecycle record", "No persisted generation lifecycle milestones are available for this response."));
    }
    return items;
}

// Reads the references saved with the request rather than the Session's stored attachments, so a
// file stored in the Session but not referenced by this request is not listed. No snapshot and an
// empty list give the same empty state.
std::vector<Item> transmittedAttachments(const KORVELTurn& turn, const KORVELSession& session) {
    const KORVELRequestSnapshot* snapshot = Resolver::snapshot(&turn, session);
    if (snapshot == nullptr || snapshot->attachmentReferences.empty()) {
        return {Item::emptyState("No transmitted attachments", "This request snapshot contains no attachment references.")};
    }
    std::vector<Item> items;
    for (const KORVELAttachmentReference& reference : snapshot->attachmentReferences) {
        std::vector<Item> parts;
        Item title = Item::line(reference.displayName, Item::Style::caption);
        title.isBold = true;
        parts.push_back(std::move(title));
        parts.push_back(Item::row("State", reference.transmissionState));
        parts.push_back(Item::row("Format", reference.format ? displayName(*reference.format) : std::string("Unavailable")));
        if (reference.byteCount) {
            // The traditional format divides by 1024 but writes kB and MB, so 1536 bytes read
            // "1.50 kB" in an English locale. Without a byte count the row is left out, unlike
            // format and hash, which show "Unavailable".
            const QString size = QLocale().formattedDataSize(*reference.byteCount, 2, QLocale::DataSizeTraditionalFormat);
            parts.push_back(Item::row("Size", size.toStdString()));
        }
        parts.push_back(Item::row("SHA-256", reference.contentSHA256 ? *reference.contentSHA256 : std::string("Unavailable")));
        // The reference's ID goes into the identifier, so two attachments with the same display
        // name can still be told apart.
        Item card = Item::group(std::move(parts), 4, "session-inspector-attachment-" + reference.id.uuidString());
        card.isCard = true;
        items.push_back(std::move(card));
    }
    return items;
}

// Combines the recorded failure with the turn's milestones. The milestones follow in either case,
// so the section can say that no error was recorded and still show what happened.
std::vector<Item> errors(const KORVELTurn& turn, const KORVELSession& session) {
    const KORVELTurn* reply = Resolver::assistantTurn(&turn, session);
    // The reply's error is preferred. The selected turn itself is examined when it has no reply,
    // and the code, message, state and events below all come from that one turn.
    const KORVELTurn& reported = reply != nullptr ? *reply : turn;
    std::vector<Item> items;
    if (reported.errorCode) items.push_back(Item::row("Error code", std::string(rawValue(*reported.errorCode))));
    if (reported.errorMessage) items.push_back(Item::textBlock(*reported.errorMessage, "No error message recorded."));
    // Needs both to be missing; a code alone or a message alone counts as a recorded error. A turn
    // still streaming gets its own wording, because its outcome is not known yet.
    if (!reported.errorCode && !reported.errorMessage) {
        items.push_back(Item::emptyState("No recorded error", reported.state == KORVELTurnState::streaming
                                                                  ? "This request is currently active."
                                                                  : "This request has no persisted failure detail."));
    }
    for (const TurnLifecycleEvent& event : TurnLifecycleProjection::events(reported)) {
        Item label = Item::line(event.label, Item::Style::caption);
        label.isBold = true;
        Item detail = Item::line(inspectorMilestoneLine(event), Item::Style::caption2, Item::Tone::secondary);
        detail.isSelectable = true;
        items.push_back(Item::group({std::move(label), std::move(detail)}, 2));
    }
    return items;
}

}  // namespace SessionInspectorSections

// Without a Session the result is a default-constructed content with no blocks. Otherwise the
// Session section comes first and the storage audit last, with either the seven turn sections or
// one empty state between them, and the order of the calls is the order of the blocks.
SessionInspectorContent makeSessionInspectorContent(const SessionInspectorInputs& inputs) {
    namespace Sections = SessionInspectorSections;
    using Flag = SessionInspectorFlag;
    SessionInspectorContent content;
    if (inputs.session == nullptr) return content;
    const KORVELSession& session = *inputs.session;
    // Null when no turn could be resolved; the subtitle and the middle part of the list both
    // depend on it.
    const KORVELTurn* turn = Resolver::selectedTurn(inputs.inspectedTurnID, session);
    content.subtitle = turn != nullptr ? "Session and selected request metadata" : "Session metadata";
    auto add = [&](Flag flag, std::string title, std::string symbol, std::vector<Item> items) {
        InspectorSectionContent section;
        section.flag = flag;
        // Has to be computed before the next statement moves the title away.
        section.identifier = inspectorSectionIdentifier(title);
        section.title = std::move(title);
        section.symbol = std::move(symbol);
        const auto index = static_cast<std::size_t>(flag);
        // The flag's numeric value is the index into the expansion states, so reordering the
        // enumerators would reassign them. A flag beyond the end of the list counts as collapsed.
        section.isExpanded = index < inputs.expanded.size() && inputs.expanded[index];
        section.items = std::move(items);
        content.blocks.emplace_back(std::move(section));
    };
    add(Flag::session, "Session", "bubble.left.and.bubble.right", Sections::sessionMetadata(session, inputs.notebookName, inputs.folders));
    // Left out entirely for a Session without attachments. The items come ready-made with the
    // inputs, as do those of the storage audit.
    if (!session.attachments.empty()) add(Flag::storedAttachments, "Stored Attachments", "archivebox", inputs.storedAttachmentItems);
    if (turn != nullptr) {
        add(Flag::selectedRequest, "Selected request", "number.square", Sections::selectedRequest(*turn, session));
        add(Flag::context, isAppInformation(*turn) ? "Prepared context (not sent)" : "Context sent", "rectangle.stack",
            Sections::contextSent(*turn, session));
        add(Flag::model, "Model", "cpu", Sections::model(*turn, session, inputs.catalogue, inputs.modelHubBaseURL));
        add(Flag::performance, "Performance and memory", "gauge.with.dots.needle.50percent", Sections::performance(*turn, session));
        add(Flag::generationLifecycle, "Generation lifecycle", "clock.arrow.trianglehead.counterclockwise.rotate.90",
            Sections::generationLifecycle(*turn, session));
        add(Flag::attachments, "Attachments", "paperclip", Sections::transmittedAttachments(*turn, session));
        add(Flag::errors, "Errors and recovery", "exclamationmark.triangle", Sections::errors(*turn, session));
    } else {
        Item empty = Item::emptyState("No selected turn", "Select a message to inspect its request and generation details.");
        // Set by hand because this block is a loose item and gets no identifier from add().
        empty.identifier = "session-inspector-empty";
        content.blocks.emplace_back(std::move(empty));
    }
    add(Flag::storageAudit, "Attachment Storage Audit", "externaldrive.badge.checkmark", inputs.storageAuditItems);
    return content;
}

}  // namespace korvel
