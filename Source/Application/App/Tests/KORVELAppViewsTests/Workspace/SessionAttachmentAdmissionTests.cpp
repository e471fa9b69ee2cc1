/*
 * Checks which pending attachments a session may send to its selected model and which message
 * explains a refusal, for local models and for client connections. The attachment tests build a
 * fresh view model per case, append files through the window and read the verdict back from the
 * view. A client verdict depends on the stored connection, the session's target and the model's
 * image input mode. Two further tests cover the status line shown for a finished turn and the
 * connection's own rules for image input, whose status text the client messages begin with.
 */
#include <gtest/gtest.h>

#include "Workspace/SessionWorkspaceViewModelSupport.h"

using namespace korvel;
using namespace korvel::test;

namespace {

// Starts with a space because it is appended directly to the text from imageInputStatus().
const std::string clientReview =
    " Review Image input for this model in Settings \u2192 Client \u2192 Models. Audio and video are unavailable in this Client profile.";
const std::string noConnection = "Choose an available Client connection before attaching images.";

}  // namespace

TEST(SessionAttachmentAdmission, LocalDestinationIssues) {
    struct Case {
        const char* name;
        bool selectsModel;
        // nullopt stands for a model that lists no modalities, which differs from a list that
        // holds text alone.
        std::optional<std::vector<KORVELModelInputModality>> modalities;
        std::vector<KORVELAttachmentFormat> pending;
        std::optional<std::string> expected;
    };
    using M = KORVELModelInputModality;
    using F = KORVELAttachmentFormat;
    // Reached once the model accepts the format. The same kind of image file on a model that lists
    // nothing gets the modality message instead, so the modality check comes first.
    const std::string invalidMedia =
        "One or more pending media attachments has an invalid managed reference. Remove and import the affected file again.";
    // The unsupported formats are named once each in sorted order, whatever order the files came
    // in: video, audio, video gives "audio, video". Plain text passes on a text model and isn't
    // named.
    const std::vector<Case> cases{
        {"nothing pending", true, std::vector<M>{M::text}, {}, std::nullopt},
        {"no model", false, std::nullopt, {F::plainText}, "Choose an installed model before sending attachments."},
        {"text on a text model", true, std::vector<M>{M::text}, {F::plainText}, std::nullopt},
        {"video and audio, sorted once each", true, std::vector<M>{M::text}, {F::video, F::audio, F::video},
         "M does not support the pending audio, video input in KORVEL. Remove it or select a compatible installed model."},
        {"image on a model that lists nothing", true, std::nullopt, {F::image},
         "M does not support the pending image input in KORVEL. Remove it or select a compatible installed model."},
        {"image with an invalid reference", true, std::vector<M>{M::text, M::image}, {F::image}, invalidMedia},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case keeps files and model selection from leaking into the next
        // one.
        SessionViewModelFixture f;
        f.make();
        f.workspace.onMain([&] {
            // The model name is also the word that opens the expected messages, so the two have to
            // change together.
            if (c.selectsModel) f.selectLocalModel("M", c.modalities);
            std::vector<KORVELAcceptedAttachment> files;
            int index = 0;
            for (F format : c.pending) {
                KORVELAcceptedAttachment file = format == F::plainText ? textAttachment("note.txt") : mediaAttachment("clip", format);
                // 63 letters and one digit make up the 64 hex characters of a SHA-256, and the
                // running index gives each file its own value, so the two video clips differ. One
                // digit is enough for up to ten files in a case.
                file.contentSHA256 = std::string(63, 'a') + static_cast<char>('0' + index++);
                files.push_back(file);
            }
            f.window->appendAttachments(files, f.session.id);
            if (!c.selectsModel) {
                // Without a model nothing is previewed, so nothing blocks either.
                EXPECT_EQ(f.view->pendingAttachmentModelIssue(), std::nullopt);
                // A model that is installed but not selected still counts as none.
                f.workspace.localModels->addInstalled("other", "r");
                EXPECT_EQ(f.view->pendingAttachmentModelIssue(), std::nullopt);
                // Leaves the closure and not the test, so the loop goes on with the next case.
                return;
            }
            // The files remain in the list to send even when the model can't take them; the issue
            // below is what reports the problem. Video, audio, video therefore still counts three.
            EXPECT_EQ(f.view->filesToSend().size(), c.pending.size());
            EXPECT_EQ(f.view->pendingAttachmentModelIssue(), c.expected);
        });
    }
}

TEST(SessionAttachmentAdmission, ClientDestinationIssuesAndModalities) {
    using F = KORVELAttachmentFormat;
    using M = KORVELModelInputModality;
    struct Case {
        const char* name;
        std::optional<ProviderImageInputMode> mode;
        bool deleteConnection;
        std::vector<F> pending;
        std::set<M> modalities;
        // A function, because some messages contain the status text of a connection that is
        // created later, inside the loop.
        std::function<std::optional<std::string>(const ProviderConnection&)> expected;
    };
    // The closures in the table capture this string by reference, so it has to live as long as the
    // table does.
    const std::string invalidImage =
        "One or more pending image attachments has an invalid managed reference. Remove and import the affected file again.";
    // The image modality is present when the mode is enabled and the connection still exists; text
    // and document are there in each row. Audio is refused even with image input enabled, and that
    // refusal carries the image status and the pointer to the settings.
    const std::vector<Case> cases{
        {"deleted connection", ProviderImageInputMode::enabled, true, {F::image}, {M::text, M::document},
         [&](const ProviderConnection&) { return std::optional<std::string>(noConnection); }},
        {"audio on an image-enabled model", ProviderImageInputMode::enabled, false, {F::audio}, {M::text, M::document, M::image},
         [&](const ProviderConnection& c) { return std::optional<std::string>(c.imageInputStatus("gpt") + clientReview); }},
        {"image while image input is off", ProviderImageInputMode::disabled, false, {F::image}, {M::text, M::document},
         [&](const ProviderConnection& c) { return std::optional<std::string>(c.imageInputStatus("gpt") + clientReview); }},
        {"image with an invalid reference", ProviderImageInputMode::enabled, false, {F::image}, {M::text, M::document, M::image},
         [&](const ProviderConnection&) { return std::optional<std::string>(invalidImage); }},
        {"text only", ProviderImageInputMode::disabled, false, {F::plainText}, {M::text, M::document},
         [&](const ProviderConnection&) { return std::optional<std::string>(); }},
        {"nothing pending", ProviderImageInputMode::disabled, false, {}, {M::text, M::document},
         [&](const ProviderConnection&) { return std::optional<std::string>(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionViewModelFixture f;
        ProviderConnection connection = connectionWith("Lab", {choice("gpt", false, c.mode)});
        f.providers->stored = {connection};
        // The session names its destination by connection, model and connection version. It is set
        // before make(), as is the stored connection, so that the view model starts with both in
        // place.
        f.session.providerTarget = KORVELProviderTarget{connection.id, "gpt", connection.version};
        f.make();
        f.workspace.onMain([&] {
            // Removed after the view model was made, so the session still points at a connection
            // that can no longer be found.
            if (c.deleteConnection) f.providers->stored.clear();
            std::vector<KORVELAcceptedAttachment> files;
            for (F format : c.pending) files.push_back(format == F::plainText ? textAttachment("note.txt") : mediaAttachment("clip", format));
            f.window->appendAttachments(files, f.session.id);
            EXPECT_EQ(f.view->attachmentInputModalities(f.session.id), c.modalities);
            if (c.deleteConnection) {
                // The missing connection is reported ahead of anything about the model or its
                // image setting, although the target still names "gpt".
                EXPECT_EQ(f.view->providerAttachmentAdmissionMessage(f.session.id), noConnection);
                EXPECT_EQ(f.view->attachmentTransmissionSnapshot(), std::nullopt);
                // The image is still pending in the window, but without a connection there is no
                // destination, so nothing is offered for sending and no snapshot is made.
                EXPECT_TRUE(f.view->filesToSend().empty());
            } else {
                // This message describes the connection and ignores what is pending, so it is the
                // same for text and for no files at all. Whether something blocks is decided by
                // pendingAttachmentModelIssue() below, which is nullopt in those cases.
                EXPECT_EQ(f.view->providerAttachmentAdmissionMessage(f.session.id), connection.imageInputStatus("gpt") + clientReview);
            }
            EXPECT_EQ(f.view->pendingAttachmentModelIssue(), c.expected(connection));
        });
    }
}

TEST(SessionAttachmentAdmission, TurnOutcomeStatus) {
    using Tone = SessionWorkspaceViewModel::TurnOutcomeStatus::Tone;
    struct Case {
        const char* name;
        KORVELTurnState state;
        std::optional<std::string> error;
        std::optional<SessionWorkspaceViewModel::TurnOutcomeStatus> expected;
    };
    // A stopped turn gets a neutral tone and a failed one the failure tone. The general text
    // "Generation failed." stands in just when the turn carries no message; one that is present is
    // passed on as it is. Completed and streaming turns have no status line.
    const std::vector<Case> cases{
        {"cancelled", KORVELTurnState::cancelled, std::nullopt, SessionWorkspaceViewModel::TurnOutcomeStatus{"Stopped", Tone::secondary}},
        {"failed with a message", KORVELTurnState::failed, "Out of memory.",
         SessionWorkspaceViewModel::TurnOutcomeStatus{"Out of memory.", Tone::failure}},
        {"failed with an empty message", KORVELTurnState::failed, "", SessionWorkspaceViewModel::TurnOutcomeStatus{"", Tone::failure}},
        {"failed without a message", KORVELTurnState::failed, std::nullopt,
         SessionWorkspaceViewModel::TurnOutcomeStatus{"Generation failed.", Tone::failure}},
        {"completed", KORVELTurnState::completed, std::nullopt, std::nullopt},
        {"streaming", KORVELTurnState::streaming, std::nullopt, std::nullopt},
    };
    // One fixture serves all cases here, because the turn under test is passed in as an argument
    // and a new one is made for each case.
    SessionViewModelFixture f;
    f.make();
    f.workspace.onMain([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            KORVELTurn turn = sampleTurn(KORVELTurnRole::assistant, Date{5});
            turn.state = c.state;
            turn.errorMessage = c.error;
            EXPECT_EQ(f.view->turnOutcomeStatus(turn), c.expected);
        }
    });
}

TEST(ProviderImageInput, StatusAndAutomaticModeFollowTheCurrentDeclaration) {
    using State = ProviderCapabilities::State;
    struct Case {
        const char* name;
        bool listed;
        std::optional<ProviderImageInputMode> mode;
        // nullopt leaves the model without capabilities, while State::unknown gives it
        // capabilities that say nothing about images. The two lead to different status texts.
        std::optional<State> declared;  // none: no capabilities
        bool staleBinding;
        bool enabled;
        std::string status;
    };
    // The user's setting outranks the declaration: "enabled" works with no declaration, and
    // "disabled" stays off although images are declared as supported. In the remaining listed
    // cases a current declaration of support is needed to turn images on. A model without a mode
    // is treated as automatic, as the row without capabilities shows.
    const std::vector<Case> cases{
        {"not configured", false, std::nullopt, std::nullopt, false, false, "This model is not configured in this connection."},
        {"enabled", true, ProviderImageInputMode::enabled, std::nullopt, false, true,
         "Image input is enabled by your configuration. This does not establish provider or model compatibility."},
        {"disabled", true, ProviderImageInputMode::disabled, State::supported, false, false,
         "Image input is disabled for this Client model. Change Image input in Settings \u2192 Client \u2192 Models to enable it."},
        {"automatic, no capabilities", true, std::nullopt, std::nullopt, false, false,
         "Image capability is unknown or stale. Discover metadata, or enable Image input for this model in Settings \u2192 Client \u2192 "
         "Models if your provider supports it."},
        {"automatic, stale", true, ProviderImageInputMode::automatic, State::supported, true, false,
         "Image capability is unknown or stale. Discover metadata, or enable Image input for this model in Settings \u2192 Client \u2192 "
         "Models if your provider supports it."},
        {"automatic, supported", true, ProviderImageInputMode::automatic, State::supported, false, true,
         "Image input is enabled from the provider's current declaration; a declaration is not an image inference test."},
        {"automatic, unsupported", true, ProviderImageInputMode::automatic, State::unsupported, false, false,
         "The provider declares image input unsupported. You can review or override Image input in Settings \u2192 Client \u2192 Models."},
        {"automatic, not declared", true, ProviderImageInputMode::automatic, State::unknown, false, false,
         "Image capability was not declared. If the provider supports images, enable Image input for this model in Settings \u2192 "
         "Client \u2192 Models."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProviderConnection connection = connectionWith("Lab", {});
        if (c.listed) {
            ProviderModelChoice model = choice("gpt", false, c.mode);
            if (c.declared) {
                ProviderCapabilities capabilities;
                capabilities.modelID = "gpt";
                // The binding records the connection's settings at this moment. It must be taken
                // before the base URL changes further down, or the stale case would carry a
                // matching binding and count as current.
                capabilities.binding = ProviderCapabilities::bindingFor(connection);
                // For State::unknown the entry is left out, so "not declared" is tested as a
                // missing key and not as a stored value.
                if (*c.declared != State::unknown) capabilities.declarations["images"] = {*c.declared, "GET models"};
                model.capabilities = capabilities;
            }
            // push_back copies the model, so its capabilities have to be complete by now; later
            // changes to the local variable would not reach the connection.
            connection.models.push_back(model);
            // Settings changed after discovery make the declaration stale.
            if (c.staleBinding) connection.baseURL = "https://elsewhere.example";
        }
        // The flag and the text are checked for the same connection, so the explanation can't
        // drift away from the decision it describes.
        EXPECT_EQ(connection.imageInputEnabled("gpt"), c.enabled);
        EXPECT_EQ(connection.imageInputStatus("gpt"), c.status);
    }
}
