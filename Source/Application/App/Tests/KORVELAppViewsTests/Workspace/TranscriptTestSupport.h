#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QClipboard>

#include "KORVELCore/Catalogue/FeatureCatalogue.h"
#include "KORVELCore/Policy/TessaryDevelopmentBuildProfile.h"
#include "Views/Workspace/MessageReaderActions.h"
#include "Workspace/SessionWorkspaceViewModelSupport.h"

namespace korvel::test {

// A reader whose activity a test sets: the source it is on, whether that reading is paused, and
// what each toggle asked.
struct ScriptedMessageReader {
    std::optional<std::string> activeSource;
    bool paused = false;
    std::optional<std::string> label;
    struct Toggle {
        std::string sourceID;
        std::string text;
        bool isStreaming = false;
        friend bool operator==(const Toggle&, const Toggle&) = default;
    };
    std::vector<Toggle> toggles;
    std::vector<std::string> pauses;
    ChangeNotifier changes;

    // The callbacks capture `this` and `changes` is passed by address, so the reader must stay at
    // the same place and outlive every copy of the returned actions.
    MessageReaderActions actions() {
        MessageReaderActions value;
        value.isReading = [this](const std::string& source) { return activeSource == source; };
        value.isPaused = [this](const std::string& source) { return activeSource == source && paused; };
        value.progressLabel = [this](const std::string& source) -> std::optional<std::string> {
            return activeSource == source ? label : std::nullopt;
        };
        value.toggleMessage = [this](const std::string& source, const std::string& text, bool streaming) {
            toggles.push_back({source, text, streaming});
        };
        // Logs the request without flipping `paused`; a test that wants the new state sets it
        // itself.
        value.pauseOrResume = [this](const std::string& source) {
            pauses.push_back(source);
            return true;
        };
        value.changes = &changes;
        return value;
    }
};

// Turns the reader feature on in the model: a catalogue with it and a build profile.
inline void enableReader(WorkspaceModel& model) {
    FeatureCatalogue catalogue;
    FeatureRecord record;
    record.id = FeatureID::sessionReader;
    record.enabled = true;
    record.availability = FeatureRecord::Availability::implemented;
    // The catalogue holds this one record, so a test needing other features too must build its
    // own.
    catalogue.features = {record};
    model.featureCatalogue.set(catalogue);
    model.buildProfile.set(TessaryDevelopmentBuildProfile{});
}

inline std::string clipboardText() { return QApplication::clipboard()->text().toStdString(); }

// An assistant reply to `user`, in its request.
inline KORVELTurn replyTo(const KORVELTurn& user, std::string text, KORVELTurnState state = KORVELTurnState::completed) {
    KORVELTurn reply = sampleTurn(KORVELTurnRole::assistant, user.createdAt.addingSeconds(1), std::move(text));
    reply.requestID = user.requestID;
    reply.state = state;
    reply.modelID = "model-a";
    reply.modelRevision = "rev-a";
    // Failed replies get a completion time too; only streaming ones go without. A question at t
    // gives a reply created at t+1 and completed at t+3.5 seconds.
    if (state != KORVELTurnState::streaming) reply.completedAt = reply.createdAt.addingSeconds(2.5);
    return reply;
}

// Turns made without `at` share one creation time; pass distinct dates where order by time
// matters.
inline KORVELTurn userTurn(std::string text, Date at = Date{5000}) {
    KORVELTurn turn = sampleTurn(KORVELTurnRole::user, at, std::move(text));
    turn.modelID = "model-a";
    turn.modelRevision = "rev-a";
    return turn;
}

}  // namespace korvel::test
