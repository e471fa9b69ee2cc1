#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Application/Workspace/TurnLifecycleEvent.h"
#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "KORVELCore/Foundation/UUID.h"
#include "KORVELCore/Sessions/KORVELSession.h"

namespace korvel {

struct KORVELNotebookFolder;
struct KORVELProject;

// The ten sections of the Session inspector, each opened and folded by one flag of the view.
enum class SessionInspectorFlag {
    session,
    storedAttachments,
    selectedRequest,
    context,
    model,
    performance,
    generationLifecycle,
    attachments,
    errors,
    storageAudit,
};

// One thing a section draws. The widgets draw exactly these; every text is plain text.
struct InspectorItem {
    enum class Kind {
        row,         // `label` (caption2, secondary) above the selectable value `text` (caption)
        textBlock,   // `text`, monospaced and selectable; `isPlaceholder`: it is the empty text
        emptyState,  // the title `label` (caption, bold) above the message `text`
        label,       // `text` in `style`, with the optional `symbol`, `tone` and `isBold`
        link,        // `label` opens the address `text`
        button,      // `label` with `symbol`, `tooltip`, `isEnabled`, `action` (with `attachmentID`)
        divider,
        group,       // `children` stacked with `spacing`; `isCard`: on a tinted rounded card
    };
    enum class Style { headline, caption, caption2 };
    enum class Tone { primary, secondary, warning };
    enum class Action { none, verifyStoredFiles, reuseStoredAttachment, auditStorage };

    Kind kind = Kind::label;
    std::string label;
    std::string text;
    std::string identifier;  // the accessibility identifier, when the item has one
    std::string symbol;
    std::string tooltip;
    Style style = Style::caption;
    Tone tone = Tone::primary;
    bool isBold = false;
    bool isMonospaced = false;
    bool isSelectable = false;
    bool isPlaceholder = false;
    bool isEnabled = true;
    bool isCard = false;
    int spacing = 0;
    Action action = Action::none;
    std::optional<UUID> attachmentID;
    std::vector<InspectorItem> children;

    static InspectorItem row(std::string label, std::string value);
    // Shows `empty` in the secondary colour when `text` has no characters (spaces count).
    static InspectorItem textBlock(const std::string& text, const std::string& empty);
    static InspectorItem emptyState(std::string title, std::string message);
    // The "info.circle" line of a note.
    static InspectorItem note(std::string text);
    // A caption in bold.
    static InspectorItem heading(std::string text);
    static InspectorItem line(std::string text, Style style, Tone tone = Tone::primary, std::string symbol = {});
    static InspectorItem divider();
    static InspectorItem group(std::vector<InspectorItem> children, int spacing, std::string identifier = {});

    friend bool operator==(const InspectorItem&, const InspectorItem&) = default;
};

struct InspectorSectionContent {
    SessionInspectorFlag flag = SessionInspectorFlag::session;
    std::string title;
    std::string symbol;
    std::string identifier;  // "session-inspector-section-" + the title in lower case, spaces as "-"
    bool isExpanded = false;
    std::vector<InspectorItem> items;

    friend bool operator==(const InspectorSectionContent&, const InspectorSectionContent&) = default;
};

// What the inspector column shows: the subtitle, then the sections in order, with the
// "No selected turn" empty state in place of the seven per-turn sections when no turn resolves.
struct SessionInspectorContent {
    static constexpr std::string_view title = "Inspector";
    using Block = std::variant<InspectorSectionContent, InspectorItem>;

    std::string subtitle;
    std::vector<Block> blocks;

    // The section with this flag; null when it is not shown.
    const InspectorSectionContent* section(SessionInspectorFlag flag) const;

    friend bool operator==(const SessionInspectorContent&, const SessionInspectorContent&) = default;
};

// What the builder reads besides the Session. Pointers may be null.
struct SessionInspectorInputs {
    const KORVELSession* session = nullptr;
    std::optional<UUID> inspectedTurnID;
    std::optional<std::string> notebookName;
    const std::vector<KORVELNotebookFolder>* folders = nullptr;
    const CuratedModelCatalogue* catalogue = nullptr;
    // The model hub's page address the repository is appended to.
    std::string modelHubBaseURL;
    // Open or folded, by flag (in the order of SessionInspectorFlag).
    std::vector<bool> expanded = std::vector<bool>(10, false);
    // The Stored Attachments and storage audit sections' own items; the builder places them.
    std::vector<InspectorItem> storedAttachmentItems;
    std::vector<InspectorItem> storageAuditItems;
};

// Builds everything the column shows. Pure apart from the user's locale (dates, seconds,
// throughput, sizes); main thread.
SessionInspectorContent makeSessionInspectorContent(const SessionInspectorInputs& inputs);

// The identifier of a section's header: "session-inspector-section-" + `title` in lower case with
// every space as "-".
std::string inspectorSectionIdentifier(std::string_view title);

// A byte count as "%.2f MiB (%llu bytes)" below 1 GiB and "%.2f GiB (%llu bytes)" from there,
// always with a period.
std::string binaryMemory(std::uint64_t bytes);

// A milestone under "Errors and recovery": its time in the user's locale, " · " and its detail
// (an empty detail still ends with the separator).
std::string inspectorMilestoneLine(const TurnLifecycleEvent& event);

// The sections' parts, each built from the inspected turn and its evidence; exposed for tests.
namespace SessionInspectorSections {
std::vector<InspectorItem> sessionMetadata(const KORVELSession& session, const std::optional<std::string>& notebookName,
                                           const std::vector<KORVELNotebookFolder>* folders);
std::vector<InspectorItem> selectedRequest(const KORVELTurn& turn, const KORVELSession& session);
std::vector<InspectorItem> contextSent(const KORVELTurn& turn, const KORVELSession& session);
std::vector<InspectorItem> model(const KORVELTurn& turn, const KORVELSession& session, const CuratedModelCatalogue* catalogue,
                                 std::string_view hubBaseURL);
std::vector<InspectorItem> performance(const KORVELTurn& turn, const KORVELSession& session);
std::vector<InspectorItem> generationLifecycle(const KORVELTurn& turn, const KORVELSession& session);
std::vector<InspectorItem> transmittedAttachments(const KORVELTurn& turn, const KORVELSession& session);
std::vector<InspectorItem> errors(const KORVELTurn& turn, const KORVELSession& session);
}  // namespace SessionInspectorSections

}  // namespace korvel
