/*
 * Assembles the text and the snapshot for one request. The request is first rendered with the
 * user's own attachments, and its length decides which earlier turns fit; those turns then bring
 * in attachments of their own, and the request is rendered again with the full list. `Turns` and
 * `Attachments` hold pointers into the arguments and the Session, so they must not outlive the
 * call. One `notes` vector passes through the steps, and its order is the order of the steps.
 */
#include "KORVELCore/Context/KORVELContextBuilder.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "KORVELCore/Attachments/KORVELAttachmentReference.h"
#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel {

namespace {

using Attachments = std::vector<const KORVELAcceptedAttachment*>;
using Turns = std::vector<const KORVELTurn*>;
using Code = KORVELContextBuildError::Code;
using Format = KORVELAttachmentFormat;

constexpr std::string_view userLabel = "User";

bool isPDF(Format format) { return format == Format::searchablePDF || format == Format::scannedPDF; }
bool isMedia(Format format) { return format == Format::image || format == Format::audio || format == Format::video; }

// Counts grapheme clusters, not bytes. The ceiling, the cost of each turn and the budget figures
// use this one unit and can be compared.
std::int64_t characterCount(std::string_view text) { return static_cast<std::int64_t>(unicode::graphemeCount(text)); }

// First occurrence wins, by identifier and then by content digest. An identifier skipped for its
// digest stays seen, so a later attachment with that identifier is skipped too.
Attachments deduplicatedAttachments(const Attachments& attachments) {
    std::unordered_set<UUID> seenIDs;
    std::unordered_set<std::string_view> seenDigests;
    Attachments kept;
    for (const auto* attachment : attachments) {
        // For A (id 1, digest x), B (id 2, digest x) and C (id 2, digest y), only A is kept: B
        // falls to its digest after id 2 was recorded, and C then falls to id 2.
        if (!seenIDs.insert(attachment->id).second) continue;
        if (!seenDigests.insert(attachment->contentSHA256).second) continue;
        kept.push_back(attachment);
    }
    return kept;
}

// A searchable PDF passes without native reading because its extracted text is rendered into the
// request, while a scanned one has no such route. With native reading both kinds need a reference,
// and Text mode also needs a processing plan. The caller runs this once on the user's selection
// and again on the merged list.
void validatePDFSelection(const Attachments& attachments, bool usesNativePDF, KORVELPDFProcessingMode pdfProcessingMode) {
    for (const auto* attachment : attachments) {
        if (attachment->format == Format::scannedPDF && !usesNativePDF) throw KORVELContextBuildError(Code::unsupportedScannedPDFModel);
        if (usesNativePDF && isPDF(attachment->format)) {
            if (!attachment->nativePDFReference()) throw KORVELContextBuildError(Code::invalidNativePDFReference);
            if (pdfProcessingMode == KORVELPDFProcessingMode::text && !attachment->pdfProcessingPlan(KORVELPDFProcessingMode::text)) {
                throw KORVELContextBuildError(Code::unavailablePDFText);
            }
        }
    }
}

// Media, and PDFs the model reads itself, travel as media references instead of text.
bool isRenderedAsText(const KORVELAcceptedAttachment& attachment, bool usesNativePDF) {
    return !isMedia(attachment.format) && !(usesNativePDF && isPDF(attachment.format));
}

std::string renderedAttachments(const Attachments& attachments, bool usesNativePDF) {
    std::string rendered;
    for (const auto* attachment : attachments) {
        if (!isRenderedAsText(*attachment, usesNativePDF)) continue;
        // Tested after the skip above, so the heading precedes the first attachment that is
        // actually rendered, even when the list begins with an image. If nothing is rendered the
        // result stays empty, which requestText relies on.
        rendered += rendered.empty() ? "[Attachments]\n" : "\n\n";
        rendered += "--- Attachment: ";
        rendered += attachment->displayName;
        rendered += " ---\nFormat: ";
        rendered += rawValue(attachment->format);
        rendered += "\nSHA-256: ";
        rendered += attachment->contentSHA256;
        rendered += '\n';
        rendered += attachment->extractedText;
        rendered += "\n--- End attachment ---";
    }
    return rendered;
}

std::string requestText(const std::string& directPrompt, const Attachments& attachments, bool usesNativePDF) {
    const std::string rendered = renderedAttachments(attachments, usesNativePDF);
    // With only media or natively read PDFs there is nothing to append, and the prompt goes out
    // without trailing blank lines.
    if (rendered.empty()) return directPrompt;
    return directPrompt + "\n\n" + rendered;
}

void appendTurnLine(std::string& out, const KORVELTurn& turn, std::string_view assistantLabel) {
    out += turn.role == KORVELTurnRole::user ? userLabel : assistantLabel;
    out += ": ";
    out += turn.text;
}

void appendJoinedLines(std::string& out, const Turns& turns, std::string_view assistantLabel) {
    for (std::size_t index = 0; index < turns.size(); ++index) {
        if (index > 0) out += '\n';
        appendTurnLine(out, *turns[index], assistantLabel);
    }
}

// Also called with no turns to measure the fixed part of the text. Headings changed here therefore
// change how many turns fit.
std::string fullContextText(const Turns& turns, std::string_view request, std::string_view assistantLabel) {
    std::string text = "[Session context]\n";
    appendJoinedLines(text, turns, assistantLabel);
    text += "\n\n[Current request]\n";
    text += request;
    return text;
}

// The summary counterpart of fullContextText, measured with no turns in the same way. The summary
// text is inserted as stored, without trimming.
std::string summaryContextText(std::string_view summary, const Turns& turns, std::string_view request,
                               std::string_view assistantLabel) {
    std::string text = "[Session summary]\n";
    text += summary;
    text += "\n\n[Recent context]\n";
    appendJoinedLines(text, turns, assistantLabel);
    text += "\n\n[Current request]\n";
    text += request;
    return text;
}

// Newest to oldest, each candidate's line plus its line feed is added to `base`; the first one
// that takes the total over the ceiling ends the walk, even if an older, shorter one would fit.
// Returns the selected candidates in chronological order.
Turns selectWithinCeiling(const Turns& candidates, std::int64_t base, std::int64_t ceiling, std::string_view assistantLabel) {
    std::int64_t total = base;
    std::size_t firstSelected = candidates.size();
    std::string line;
    while (firstSelected > 0) {
        line.clear();
        appendTurnLine(line, *candidates[firstSelected - 1], assistantLabel);
        // The added 1 pays for the line feed. Lines of 10 and 20 characters are charged 32
        // although joined they take 31, since no line feed follows the last one, so the estimate
        // is never too low.
        total += characterCount(line) + 1;
        if (total > ceiling) break;
        --firstSelected;
    }
    return Turns(candidates.begin() + static_cast<std::ptrdiff_t>(firstSelected), candidates.end());
}

Turns lastTurns(const Turns& turns, std::int64_t limit) {
    // The limit must not be negative: cast to an unsigned type, -1 would become a huge number and
    // let every turn through. buildSnapshot refuses such a policy first. With 4 turns and a limit
    // of 6, all 4 are returned.
    const auto count = std::min<std::size_t>(turns.size(), static_cast<std::size_t>(limit));
    return Turns(turns.end() - static_cast<std::ptrdiff_t>(count), turns.end());
}

void addCountNote(std::vector<std::string>& notes, std::size_t count, std::string_view text) {
    // A count of zero adds no note. The text follows the number directly, so callers begin it with
    // a space.
    if (count >= 1) notes.push_back(std::to_string(count) + std::string(text));
}

struct Selection {
    Turns turns;
    std::optional<UUID> includedSummaryID;
};

Selection selectTurns(const KORVELContextBuildArguments& arguments, const Turns& eligible, std::string_view firstRequest,
                      std::string_view assistantLabel, std::vector<std::string>& notes) {
    const auto& policy = arguments.policy;
    const auto ceiling = policy.maximumTransmittedCharacters;
    // A lambda, so the text is built and counted only for strategies that need it. It measures the
    // request with the user's own attachments alone, because the automatic ones depend on the
    // turns being chosen here.
    const auto fullBase = [&] { return characterCount(fullContextText({}, firstRequest, assistantLabel)); };
    Selection selection;
    switch (arguments.strategy) {
        case KORVELContextStrategy::noMemory:
            // Counts every turn in the Session, including those that were not eligible anyway.
            if (const auto count = arguments.session.turns.size(); count >= 1) {
                notes.push_back("All " + std::to_string(count) +
                                " prior Session turn(s) were omitted because the selected strategy was No memory.");
            }
            break;
        case KORVELContextStrategy::fullContext:
            selection.turns = selectWithinCeiling(eligible, fullBase(), ceiling, assistantLabel);
            addCountNote(notes, eligible.size() - selection.turns.size(),
                         " oldest compatible turn(s) were omitted by the provisional prior-context selection limit.");
            break;
        case KORVELContextStrategy::recentTurns: {
            // The turn limit applies first and the ceiling second, each with its own note. With 10
            // eligible turns, a limit of 6 and room for 4, the notes report 4 older turns and 2
            // recent ones.
            const Turns candidates = lastTurns(eligible, policy.recentTurnLimit);
            selection.turns = selectWithinCeiling(candidates, fullBase(), ceiling, assistantLabel);
            addCountNote(notes, eligible.size() - candidates.size(), " older compatible turn(s) were omitted by the Recent turns policy.");
            addCountNote(notes, candidates.size() - selection.turns.size(),
                         " recent compatible turn(s) were omitted by the provisional prior-context selection limit.");
            break;
        }
        case KORVELContextStrategy::summaryPlusRecent: {
            const auto& summary = arguments.session.contextSummary;
            // A summary of nothing but whitespace counts as no summary. The strategy then draws on
            // all eligible turns, and includedSummaryID stays unset.
            const bool usesSummary = summary && !unicode::trimmingWhitespace(summary->text).empty();
            Turns pool;
            std::int64_t base = 0;
            if (usesSummary) {
                // Turns the summary stands for are replaced by it, silently.
                const std::unordered_set<UUID> covered(summary->sourceTurnIDs.begin(), summary->sourceTurnIDs.end());
                for (const auto* turn : eligible) {
                    if (!covered.contains(turn->id)) pool.push_back(turn);
                }
                // The summary's own length is part of the base, so a longer summary leaves less
                // room for recent turns.
                base = characterCount(summaryContextText(summary->text, {}, firstRequest, assistantLabel));
                selection.includedSummaryID = summary->id;
            } else {
                pool = eligible;
                base = fullBase();
            }
            const Turns candidates = lastTurns(pool, policy.recentTurnLimit);
            selection.turns = selectWithinCeiling(candidates, base, ceiling, assistantLabel);
            // Measured against the pool, not against all eligible turns, so those covered by the
            // summary are not reported as omitted.
            addCountNote(notes, pool.size() - candidates.size(), " compatible turn(s) were omitted by the Summary plus recent policy.");
            addCountNote(notes, candidates.size() - selection.turns.size(),
                         " compatible turn(s) were omitted by the provisional prior-context selection limit.");
            break;
        }
    }
    return selection;
}

// Attachments that earlier included turns sent, looked up again in the Session. Appends a note for
// each one the user excluded or the Session no longer holds.
Attachments automaticAttachments(const Turns& selectedTurns, const KORVELSession& session,
                                 const std::unordered_set<UUID>& excluding, const Attachments& alreadySelected,
                                 std::vector<std::string>& notes) {
    // Under No memory no turn is selected, so this return also keeps that strategy from adding
    // attachments.
    if (selectedTurns.empty()) return {};
    std::unordered_set<UUID> selectedTurnIDs;
    for (const auto* turn : selectedTurns) selectedTurnIDs.insert(turn->id);
    std::vector<const KORVELAttachmentReference*> references;
    // Walking the Session instead of the selection puts the references in Session order. A turn
    // without a request snapshot contributes none.
    for (const auto& turn : session.turns) {
        if (!selectedTurnIDs.contains(turn.id) || !turn.requestSnapshot) continue;
        for (const auto& reference : turn.requestSnapshot->attachmentReferences) references.push_back(&reference);
    }
    if (references.empty()) return {};

    // With repeated identifiers in a Session, the first record is the one that counts.
    std::unordered_map<UUID, const KORVELAcceptedAttachment*> sessionAttachments;
    for (const auto& attachment : session.attachments) sessionAttachments.emplace(attachment.id, &attachment);
    std::unordered_set<UUID> seenIDs;
    std::unordered_set<std::string_view> seenDigests;
    for (const auto* attachment : alreadySelected) {
        seenIDs.insert(attachment->id);
        seenDigests.insert(attachment->contentSHA256);
    }

    Attachments added;
    for (const auto* reference : references) {
        // Tested before the lookup, so an attachment that is both excluded and gone from the
        // Session gets the exclusion note alone.
        if (excluding.contains(reference->id)) {
            notes.push_back("Stored attachment " + reference->displayName + " was excluded from this request by the user.");
            continue;
        }
        const auto found = sessionAttachments.find(reference->id);
        if (found == sessionAttachments.end()) {
            notes.push_back("Stored attachment " + reference->displayName +
                            " could not be included because its Session record is unavailable.");
            continue;
        }
        const auto* attachment = found->second;
        // Skipped without a note, because the same attachment or the same content is already in
        // the request, either by the user's selection or through an earlier reference.
        if (seenIDs.contains(attachment->id) || seenDigests.contains(attachment->contentSHA256)) continue;
        seenIDs.insert(attachment->id);
        seenDigests.insert(attachment->contentSHA256);
        added.push_back(attachment);
    }
    return added;
}

// The character given for this request comes first, then the Session's, then the default. The
// label is part of every assistant line, so measuring and final rendering must use the same one.
std::string_view assistantLabelFor(const KORVELContextBuildArguments& arguments) {
    const auto character = arguments.companionCharacter ? arguments.companionCharacter : arguments.session.companionCharacter;
    return character ? displayName(*character) : displayName(KORVELCompanionCharacter::korvel);
}

}  // namespace

KORVELRequestSnapshot KORVELContextBuilder::buildSnapshot(const KORVELContextBuildArguments& arguments) {
    const auto& policy = arguments.policy;
    // Checked before any other work because lastTurns casts the turn limit to an unsigned type and
    // needs it positive.
    if (policy.maximumTransmittedCharacters < 1 || policy.recentTurnLimit < 1) throw KORVELContextBuildError(Code::invalidPolicy);
    const KORVELSession& session = arguments.session;
    const std::string_view assistantLabel = assistantLabelFor(arguments);

    Attachments requested;
    requested.reserve(arguments.attachments.size());
    for (const auto& attachment : arguments.attachments) requested.push_back(&attachment);
    const Attachments selected = deduplicatedAttachments(requested);
    // Decided once and handed to validation, rendering and the media list alike. If these
    // disagreed, a PDF could travel both as text and as a reference, or as neither.
    const bool usesNativePDF = KORVELNativePDFPolicy::supports(arguments.modelID, arguments.modelRevision);
    validatePDFSelection(selected, usesNativePDF, arguments.pdfProcessingMode);
    const std::string firstRequest = requestText(arguments.directPrompt, selected, usesNativePDF);

    // Eligible: completed turns outside any request the application answered itself, which takes
    // both halves of a model-identity exchange out of the context.
    std::unordered_set<UUID> disclosureRequests;
    std::size_t completedCount = 0;
    for (const auto& turn : session.turns) {
        if (turn.role == KORVELTurnRole::assistant && turn.origin) disclosureRequests.insert(turn.requestID);
        if (turn.state == KORVELTurnState::completed) ++completedCount;
    }
    Turns eligible;
    eligible.reserve(completedCount);
    // A second pass is needed because only the assistant's turn carries the origin, and the user's
    // turn with the same request id may come before it. All ids must be collected before any turn
    // is judged.
    for (const auto& turn : session.turns) {
        if (turn.state == KORVELTurnState::completed && !disclosureRequests.contains(turn.requestID)) eligible.push_back(&turn);
    }
    std::vector<std::string> notes;
    if (!disclosureRequests.empty()) notes.emplace_back("App-authored model disclosure turns were omitted from model context.");
    // Completed disclosure turns are part of completedCount, so this number does not report them a
    // second time.
    addCountNote(notes, session.turns.size() - completedCount, " non-completed prior turn(s) were omitted from context.");

    // Needs the first rendering of the request, and must run before automaticAttachments, which
    // looks only at the turns chosen here.
    const Selection selection = selectTurns(arguments, eligible, firstRequest, assistantLabel, notes);

    Attachments combined = selected;
    const Attachments automatic =
        automaticAttachments(selection.turns, session, arguments.excludedAutomaticAttachmentIDs, selected, notes);
    // The user's attachments stay ahead of the automatic ones, in the rendered text as well as in
    // the reference lists.
    combined.insert(combined.end(), automatic.begin(), automatic.end());
    const Attachments finalAttachments = deduplicatedAttachments(combined);
    // The first check did not see the automatic attachments. If an included turn sent a scanned
    // PDF and the model now chosen does not read PDFs natively, the build throws here, even though
    // the user selected no PDF this time.
    validatePDFSelection(finalAttachments, usesNativePDF, arguments.pdfProcessingMode);
    if (usesNativePDF) {
        for (const auto* attachment : finalAttachments) {
            if (isPDF(attachment->format)) {
                notes.push_back(attachment->displayName + ": " + attachment->pdfCoverageDescription(arguments.pdfProcessingMode));
            }
        }
    }
    // Rendered again because text attachments brought in by earlier turns belong in the request
    // too.
    const std::string finalRequest = requestText(arguments.directPrompt, finalAttachments, usesNativePDF);

    std::string transmitted;
    switch (arguments.strategy) {
        case KORVELContextStrategy::fullContext:
        case KORVELContextStrategy::recentTurns:
            // Both strategies keep the context headings even when no turn fits, which matches the
            // base they were measured with.
            transmitted = fullContextText(selection.turns, finalRequest, assistantLabel);
            break;
        case KORVELContextStrategy::noMemory:
            transmitted = finalRequest;
            break;
        case KORVELContextStrategy::summaryPlusRecent:
            // An unset includedSummaryID never equals the summary's id, so a blank summary falls
            // through. The next branch uses the plain context layout, and with no turns either,
            // the bare request is sent without headings.
            if (session.contextSummary && selection.includedSummaryID == session.contextSummary->id) {
                transmitted = summaryContextText(session.contextSummary->text, selection.turns, finalRequest, assistantLabel);
            } else if (!selection.turns.empty()) {
                transmitted = fullContextText(selection.turns, finalRequest, assistantLabel);
            } else {
                transmitted = finalRequest;
            }
            break;
    }
    if (finalAttachments.empty()) notes.emplace_back(KORVELRequestSnapshot::noAttachmentsOmission);

    KORVELRequestSnapshot snapshot;
    snapshot.schemaVersion = KORVELRequestSnapshot::currentSchemaVersion;
    snapshot.requestID = arguments.requestID;
    snapshot.capturedAt = arguments.capturedAt;
    snapshot.modelID = arguments.modelID;
    snapshot.modelRevision = arguments.modelRevision;
    snapshot.contextStrategy = arguments.strategy;
    snapshot.directPrompt = arguments.directPrompt;
    for (const auto* turn : selection.turns) snapshot.includedTurnIDs.push_back(turn->id);
    // Creates an empty list, so a request without media records a present but empty field instead
    // of an absent one.
    snapshot.mediaReferences.emplace();
    for (const auto* attachment : finalAttachments) {
        snapshot.attachmentReferences.push_back(KORVELAttachmentReference::transmittedReference(*attachment));
        // A natively read PDF gets a reference for the chosen processing mode. Any other PDF gets
        // none, as its text is already in the request. The remaining formats may also yield none,
        // which the test below allows for.
        auto media = usesNativePDF && isPDF(attachment->format) ? attachment->nativePDFReference(arguments.pdfProcessingMode)
                     : isPDF(attachment->format)                ? std::nullopt
                                                                : attachment->runtimeMediaReference();
        if (media) snapshot.mediaReferences->push_back(std::move(*media));
    }
    snapshot.parameters.requestedMaxOutputTokens = arguments.maxOutputTokens;
    snapshot.parameters.effectiveMaxOutputTokens = arguments.maxOutputTokens;

    auto& budget = snapshot.budget;
    // The prompt figures leave out attachments and context, while the transmitted figures cover
    // the whole text. Characters and bytes differ outside ASCII: a precomposed "é" is 1 character
    // and 2 bytes.
    budget.directPromptCharacters = characterCount(arguments.directPrompt);
    budget.directPromptUTF8Bytes = static_cast<std::int64_t>(arguments.directPrompt.size());
    budget.runtimeOutputCapTokens = arguments.maxOutputTokens;
    budget.effectiveOutputTokens = arguments.maxOutputTokens;
    budget.measurementNote = measurementNote;
    budget.provisionalContextCharacterLimit = policy.maximumTransmittedCharacters;
    budget.transmittedCharacters = characterCount(transmitted);
    budget.transmittedUTF8Bytes = static_cast<std::int64_t>(transmitted.size());

    // Moved only after the budget has measured it, since the local string's content is unspecified
    // from here on.
    snapshot.transmittedText = std::move(transmitted);
    snapshot.omissions = std::move(notes);
    snapshot.retryOfRequestID = arguments.retryOfRequestID;
    snapshot.includedSummaryID = selection.includedSummaryID;
    snapshot.contextAssemblyVersion = assemblyVersion;
    snapshot.persona = arguments.persona;
    snapshot.companionProviderInstructions = arguments.companionProviderInstructions;
    snapshot.userFriendlyName = arguments.userFriendlyName;
    return KORVELRequestSnapshot::make(std::move(snapshot));
}

}  // namespace korvel
