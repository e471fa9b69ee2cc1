/*
 * Describes the model a Session uses and where its messages go, and starts a renewed confirmation
 * of a provider. A Session whose provider connection still exists is described from that
 * connection's declarations, otherwise from the selected installed model and the local input
 * estimate. The destination notice compares the configuration version stored in the Session with
 * the connection's present one. reviewProviderDestination parks the same model with the present
 * version in state, where it waits to be confirmed.
 */
#include <algorithm>

#include "Application/Workspace/WorkspaceModel.h"
#include "KORVELCore/Stores/ModelAcknowledgement.h"
#include "Providers/ProviderCapabilities.h"
#include "Views/Workspace/SessionWorkspaceViewModel.h"

namespace korvel {

namespace {

std::string countValue(std::int64_t count) { return KORVELInputCapacityEstimator::formattedTokenCount(count) + " tokens"; }
std::string estimateValue(std::int64_t count) { return "approximately " + countValue(count); }

}  // namespace

SessionWorkspaceViewModel::ModelCapacityInfo SessionWorkspaceViewModel::modelCapacityInfo() const {
    ModelCapacityInfo info;
    std::optional<ProviderConnection> connection;
    if (session_.providerTarget) connection = model_.providers().connection(session_.providerTarget->connectionID);
    // A Session that names a removed connection skips this block and is described by its installed
    // model, just like one with no provider target.
    if (connection) {
        const KORVELProviderTarget& target = *session_.providerTarget;
        info.kind = ModelCapacityInfo::Kind::client;
        info.title = connection->name + " \u00B7 " + target.modelID;
        const auto listed = std::find_if(connection->models.begin(), connection->models.end(),
                                         [&](const ProviderModelChoice& choice) { return choice.id == target.modelID; });
        // Declarations made under other connection settings say nothing about the current ones.
        if (listed != connection->models.end() && listed->capabilities && listed->capabilities->isCurrent(*connection)) {
            const ProviderCapabilities& capabilities = *listed->capabilities;
            // A limit that was not declared reads as Unknown, so a declaration may give one figure
            // without the other. When the model is unlisted or its declaration is out of date,
            // both rows are left out and only status and note remain.
            info.rows.push_back({"Declared context window", capabilities.contextTokens ? countValue(*capabilities.contextTokens) : "Unknown"});
            info.rows.push_back({"Declared output maximum", capabilities.outputTokens ? countValue(*capabilities.outputTokens) : "Unknown"});
        }
        info.status = connection->imageInputStatus(target.modelID);
        info.note =
            "Context and output limits are provider-defined. Metadata is a declaration, not a measured capacity. Image tokens depend on "
            "the provider; Tessary cannot perform an exact remote token-fit check.";
        return info;
    }

    const std::optional<CuratedModel> model = model_.selectedInstalledModel(session_.id);
    if (!model) {
        // Title and rows stay empty here and kind keeps its default, so the note is all there is
        // to show.
        info.note = "Select an installed model to view its capacity.";
        return info;
    }
    info.kind = ModelCapacityInfo::Kind::local;
    info.title = model->displayName;
    info.rows.push_back({"Context window", model->contextWindowTokens ? countValue(*model->contextWindowTokens) : "Not independently established"});
    std::string output = "Not independently declared";
    if (model->maximumOutputTokens) {
        output = countValue(*model->maximumOutputTokens);
        // An unset flag counts as not estimated, so the suffix needs an explicit true.
        if (model->maximumOutputTokensIsEstimated.value_or(false)) output += " (estimated)";
    }
    info.rows.push_back({"Maximum model output", output});
    // Without an estimate the rows for input, remaining context, output allowance and media are
    // all left out, and the declared limits above still stand.
    if (const std::optional<KORVELInputCapacityEstimate> estimate = inputCapacityEstimate()) {
        // Input can exceed the window, so the difference is held at zero: a window of 8192 with
        // 9000 tokens of input would give -808 and is shown as 0.
        const std::int64_t remaining = std::max<std::int64_t>(0, estimate->contextWindowTokens - estimate->estimatedInputTokens);
        info.rows.push_back({"Estimated input", estimateValue(estimate->estimatedInputTokens)});
        info.rows.push_back({"Remaining shared context", estimateValue(remaining)});
        // A maxOutputTokens of zero means no manual cap and selects the automatic label. The
        // figure cannot exceed what is left: with 1500 tokens remaining and a reserve of 2048, the
        // row shows 1500.
        info.rows.push_back({maxOutputTokens() != 0 ? "Current manual output cap" : "Automatic output allowance",
                             estimateValue(std::min(remaining, estimate->outputReserveTokens))});
        if (estimate->estimatedMediaTokens >= 1) info.rows.push_back({"Media allowance", estimateValue(estimate->estimatedMediaTokens)});
    }
    info.note =
        "Input and output share the context window. When no independent maximum output is declared, KORVEL estimates it from the model "
        "context window. Exact tokenizer, remaining-context, runtime, and memory preflight occurs on Send.";
    return info;
}

std::optional<SessionWorkspaceViewModel::ProviderDestinationNotice> SessionWorkspaceViewModel::providerDestinationNotice() const {
    if (!session_.providerTarget) return std::nullopt;
    const KORVELProviderTarget& target = *session_.providerTarget;
    using Kind = ProviderDestinationNotice::Kind;
    // Tested before the connection lookup, so in Private Mode this notice wins even if the
    // connection was removed. needsReview stays false because the provider is not the destination
    // being described.
    if (model_.privateModePreferences().isEnabled()) {
        ProviderDestinationNotice notice{Kind::privateMode, "", "", false};
        notice.text = model_.localModels().preferredInstalledSessionModel()
                          ? "Private Mode \u00B7 Preparing the default Local model"
                          : "No Local model is available. Install or enable one in Settings \u2192 Models \u2192 Models.";
        return notice;
    }
    const std::optional<ProviderConnection> connection = model_.providers().connection(target.connectionID);
    if (!connection) {
        return ProviderDestinationNotice{
            Kind::removed,
            "This Session's provider connection was removed. Choose another model to continue; saved messages remain available.", "", false};
    }
    ProviderDestinationNotice notice{Kind::destination, "Destination: " + connection->name + " \u00B7 " + connection->baseURL,
                                     "Send transmits the selected conversation context, extracted document text and selected images to "
                                     "this provider. Its processing, retention and charges apply. Model context capacity is "
                                     "provider-defined; no exact remote token-fit check is available.",
                                     false};
    // A target with no stored version needs review, as does one whose version differs: 3 in the
    // Session against 4 on the connection sets the flag. The last test covers a target whose
    // version matches but which the provider store does not report as available.
    notice.needsReview = !target.configurationVersion || *target.configurationVersion != connection->version ||
                         !model_.providers().available(target);
    return notice;
}

void SessionWorkspaceViewModel::reviewProviderDestination() {
    // The companion presentation opens its settings, if a callback was given, and parks no target.
    if (given_.presentation == Presentation::companion) {
        if (given_.companionOpenSettings) given_.companionOpenSettings();
        return;
    }
    if (!session_.providerTarget) return;
    const std::optional<ProviderConnection> connection = model_.providers().connection(session_.providerTarget->connectionID);
    // Without a connection there is no present version to confirm, so the pending target is left
    // as it was.
    if (!connection) return;
    // Only the confirmation the Session body asks for writes the new target into the Session.
    state.pendingProviderTarget = KORVELProviderTarget{connection->id, session_.providerTarget->modelID, connection->version};
    stateChanged();
}

std::optional<SessionModelDetails> SessionWorkspaceViewModel::sessionModelDetails() const {
    // The catalogue is optional: records gets its address when there is one and null otherwise.
    // Binding by reference keeps that address valid for the whole call.
    const auto& catalogue = model_.localModels().catalogue();
    return SessionModelDetails::make(SessionModelAuditRecord::records(session_, catalogue ? &*catalogue : nullptr),
                                     ModelAcknowledgementStore::networkHost);
}

}  // namespace korvel
