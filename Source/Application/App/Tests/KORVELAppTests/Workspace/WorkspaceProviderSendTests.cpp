/*
 * Calls sendPrompt and selectProviderTarget on a workspace model and checks what each leaves
 * behind: a frozen request at the stream start, or a refusal with its banner and its effect on the
 * Session. A recorder stands in for the request operations, so the tests read the snapshot from
 * its providerGenerations and no stream runs. A second, smaller fixture passes hand-built
 * snapshots straight to the static attachment validation and needs no workspace. Two tests are
 * tables that call SetUp again for each row, so that the damage done by one row does not reach the
 * next. Model state is read and changed inside onMain.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <unicode/timezone.h>

#include "KORVELCore/Context/KORVELModelIdentityDisclosure.h"
#include "Providers/ProviderClientError.h"
#include "Support/WorkspaceFixture.h"

namespace korvel {
namespace {

using test::sampleSession;

// Sixty-four hex digits, the length of a SHA-256 written in hex. It is a fixed pattern and is not
// computed from the text of the attachment that carries it.
constexpr std::string_view sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// This and the next message are compared with the whole banner, so a change of wording in the
// model must be repeated here.
constexpr std::string_view privateModeMessage = "Private Mode is on. Provider requests are disabled.";
constexpr std::string_view unverifiedMessage =
    "KORVEL could not verify the selected Client model identity. Review the connection before sending.";

FeatureRecord feature(FeatureID id) {
    FeatureRecord record;
    record.id = std::move(id);
    record.enabled = true;
    record.availability = FeatureRecord::Availability::implemented;
    return record;
}

// Both counts are 5 because "hello" has five characters of one UTF-8 byte each. Change the text
// and the counts together.
KORVELAcceptedAttachment textAttachment(const std::string& name) {
    KORVELAcceptedAttachment value;
    value.id = UUID::random();
    value.displayName = name;
    value.byteCount = 5;
    value.extractedCharacterCount = 5;
    value.contentSHA256 = std::string(sha);
    value.extractedText = "hello";
    return value;
}

// A loaded workspace with one enabled Client connection "Work" (model "gpt", explicit output
// limit 2000) and a Client Session bound to it that may send. The stream start is scripted.
class WorkspaceProviderSendTests : public ::testing::Test, public test::WorkspaceFixture {
public:
    // Created once per fixture object and shared with the model by SetUp. A repeated SetUp does
    // not empty it, so requests recorded for one table row would still be there in the next.
    std::shared_ptr<test::ScriptedRequestOperations> operations = std::make_shared<test::ScriptedRequestOperations>();
    // The test's own copy. The provider store holds another, so a test can edit the stored
    // connection and still compare with this one.
    ProviderConnection connection;
    // The Session as the test wants it, not as the model has it. Turns or bindings the model adds
    // are not copied back here.
    KORVELSession client;

    void SetUp() override {
        // Lets work queued by an earlier round finish before a new model is made, which matters
        // when a table calls SetUp again.
        executor.runUntilIdle();
        // ICU takes ownership of the zone passed to adoptDefault, so nothing deletes it here. A
        // fixed zone keeps results independent of the host's settings.
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
        // New random IDs on each call store the connection under a new key, so an entry that an
        // earlier row edited is not picked up again.
        connection.id = UUID::random();
        connection.version = UUID::random();
        connection.name = "Work";
        connection.baseURL = "https://api.example.com/v1";
        connection.enabled = true;
        connection.models = {{"gpt", true, std::nullopt}};
        connection.maximumOutputTokens = 2000;
        // Marks the 2000 as an explicit limit. The ordinary request test relies on it when it
        // expects 4096 to come out as 2000.
        connection.hasExplicitOutputTokenLimit = true;
        providers->connections[connection.id] = connection;
        providers->credentials[connection.id] = "secret";
        client = sampleSession("Client", Date{1});
        // The target records the connection version it was chosen for. Sending depends on this
        // version being present and equal to the stored one, as the silent refusal rows show.
        client.providerTarget = KORVELProviderTarget{connection.id, "gpt", connection.version};
        auto c = collaborators();
        // Must happen before make, which takes the collaborators over by move.
        c.requestOperations = operations;
        auto& fresh = make(std::move(c));
        onMain([&] {
            // No store load runs here, so both results of a successful load are set by hand, along
            // with the feature and build profile for provider requests.
            fresh.isSessionStoreLoaded.set(true);
            fresh.didLoadSessionStoreSuccessfully.set(true);
            FeatureCatalogue catalogue;
            catalogue.features = {feature(FeatureID::providerOpenAICompatible)};
            fresh.featureCatalogue.set(catalogue);
            fresh.buildProfile.set(TessaryDevelopmentBuildProfile{});
            fresh.sessions.set({client});
        });
    }

    // Returns what sendPrompt returns. Each send asks for full context and 4096 output tokens, a
    // number above the connection's limit so that the cap can be seen.
    bool send(const std::string& prompt, std::vector<KORVELAcceptedAttachment> attachments = {},
              std::optional<KORVELCompanionCharacter> character = std::nullopt) {
        return onMain([&] {
            return model->sendPrompt(prompt, client.id, KORVELContextStrategy::fullContext, 4096, attachments, {},
                                     KORVELPDFProcessingMode::automatic, character);
        });
    }
    // Returns a copy, so a Session taken before a send can be compared with one taken after it.
    // The Session must be in the model's list, because the lookup is dereferenced directly.
    KORVELSession current() { return *onMain([&] { return model->session(client.id); }); }
    std::optional<std::string> banner() { return onMain([&] { return model->errorMessage(); }); }
    // Edits add up in client across calls, while the model's whole list is replaced. Turns and
    // bindings that the model added since the last call are therefore dropped.
    void setClient(const std::function<void(KORVELSession&)>& edit) {
        edit(client);
        onMain([&] { model->sessions.set({client}); });
    }
    // Runs the queued work first so that pending writes are counted. rfind from position 0 can
    // match only at the start, which makes it a prefix test. The count covers all calls so far, so
    // tests compare it with an earlier value.
    std::size_t saves() {
        executor.runUntilIdle();
        std::size_t n = 0;
        for (const auto& call : repository->calls()) n += call.rfind("save session", 0) == 0 ? 1 : 0;
        return n;
    }
};

// The same whitespace prompt is sent twice. With Private Mode off it is refused and the older
// banner stays; with it on, the banner changes. That can happen only if the mode is checked before
// the blank prompt is turned away.
TEST_F(WorkspaceProviderSendTests, PrivateModeIsReportedBeforeABlankPromptIsRefused) {
    onMain([&] { model->errorMessage.set("Earlier."); });
    EXPECT_FALSE(send(" \n  "));
    EXPECT_EQ(banner(), "Earlier.");
    privateMode->enabled = true;
    EXPECT_FALSE(send(" \n  "));
    EXPECT_EQ(banner(), privateModeMessage);
    EXPECT_FALSE(send("hello"));
    EXPECT_TRUE(operations->providerGenerations.empty());
}

TEST_F(WorkspaceProviderSendTests, AnOrdinaryRequestIsFrozenAndHandedToTheStream) {
    // Set before the send, because the snapshot takes its capture time from this clock.
    clock = Date{500};
    // Whitespace around the prompt is cut and the space inside is kept, so the snapshot holds
    // "hello there".
    EXPECT_TRUE(send("  hello there \n"));
    ASSERT_EQ(operations->providerGenerations.size(), 1u);
    const auto& begun = operations->providerGenerations[0];
    EXPECT_EQ(begun.sessionID, client.id);
    // The fixture puts a single Session in the list, so its index is 0.
    EXPECT_EQ(begun.sessionIndex, 0u);
    EXPECT_EQ(begun.credential, "secret");
    EXPECT_EQ(begun.connection, connection);
    const KORVELRequestSnapshot& snapshot = begun.snapshot;
    EXPECT_EQ(snapshot.directPrompt, "hello there");
    EXPECT_EQ(snapshot.modelID, "gpt");
    EXPECT_EQ(snapshot.modelRevision, "");
    EXPECT_EQ(snapshot.capturedAt, Date{500});
    EXPECT_EQ(snapshot.contextStrategy, KORVELContextStrategy::fullContext);
    // The connection's explicit limit caps the requested 4096.
    EXPECT_EQ(snapshot.parameters.requestedMaxOutputTokens, 2000);
    EXPECT_FALSE(snapshot.retryOfRequestID);
    EXPECT_FALSE(snapshot.persona);
    // The Session has no companion and the send names none, so no companion instructions are
    // attached.
    EXPECT_FALSE(snapshot.companionProviderInstructions);
    ASSERT_TRUE(snapshot.provider);
    // The connection version appears twice in the identity, once inside the target and once beside
    // it, and both must be the stored version.
    EXPECT_EQ(*snapshot.provider, (KORVELProviderRequestIdentity{KORVELProviderTarget{connection.id, "gpt", connection.version},
                                                                  connection.version, "Work", "https://api.example.com/v1",
                                                                  "Chat Completions"}));
    // Nothing is recorded in the Session before the stream starts.
    EXPECT_TRUE(current().turns.empty());
    onMain([&] { EXPECT_TRUE(model->pendingSessionSubmissions().empty()); });
}

// Each row breaks one condition of a send that would otherwise go through. The refusal must set no
// banner, leave the Session equal to what it was and start no request.
TEST_F(WorkspaceProviderSendTests, SilentRefusalsLeaveNoTrace) {
    struct Row {
        const char* name;
        std::function<void(WorkspaceProviderSendTests&)> breakIt;
    };
    const std::vector<Row> rows = {
        {"connection edited since the target was chosen",
         [](auto& t) { t.providers->connections[t.connection.id].version = UUID::random(); }},
        {"target without configuration version", [](auto& t) { t.setClient([](auto& s) { s.providerTarget->configurationVersion.reset(); }); }},
        {"connection gone", [](auto& t) { t.providers->connections.clear(); }},
        {"model disabled", [](auto& t) { t.providers->connections[t.connection.id].models[0].enabled = false; }},
        {"archived", [](auto& t) { t.setClient([](auto& s) { s.isArchived = true; }); }},
    };
    for (const Row& row : rows) {
        // Builds a new connection, Session and model, so each row starts from a state that can
        // send and fails for its own reason alone.
        SetUp();
        row.breakIt(*this);
        // Taken after the row's damage, because some rows edit the Session themselves and only
        // changes made by the send should count.
        const KORVELSession before = current();
        EXPECT_FALSE(send("hello")) << row.name;
        EXPECT_EQ(banner(), std::nullopt) << row.name;
        EXPECT_EQ(current(), before) << row.name;
        EXPECT_TRUE(operations->providerGenerations.empty()) << row.name;
    }
}

TEST_F(WorkspaceProviderSendTests, CompanionCharactersGuardAndBindTheirConversations) {
    // The Session is bound to one companion and the send names another, so it is refused with a
    // banner instead of being bound again.
    setClient([](auto& s) { s.companionCharacter = KORVELCompanionCharacter::tarin; });
    EXPECT_FALSE(send("hello", {}, KORVELCompanionCharacter::oska));
    EXPECT_EQ(banner(), "This conversation belongs to a different companion. Open its own conversation before sending.");

    setClient([](auto& s) { s.companionCharacter.reset(); });
    // Counting here also drains the queue, so writes left from the steps above are not taken for
    // the binding's save.
    const std::size_t savesBefore = saves();
    EXPECT_TRUE(send("hello", {}, KORVELCompanionCharacter::oska));
    EXPECT_EQ(current().companionCharacter, KORVELCompanionCharacter::oska);
    // The recorder adds no turns, so the one extra save belongs to the new companion binding.
    EXPECT_EQ(saves(), savesBefore + 1);
    // A count of one also shows that the refused send above started nothing.
    ASSERT_EQ(operations->providerGenerations.size(), 1u);
    const KORVELRequestSnapshot& snapshot = operations->providerGenerations[0].snapshot;
    // The instructions for oska come from nylaProviderInstructions and are built from the identity
    // in the same snapshot, so the two must agree.
    EXPECT_EQ(snapshot.companionProviderInstructions,
              KORVELModelIdentityDisclosure::nylaProviderInstructions(*snapshot.provider));
}

TEST_F(WorkspaceProviderSendTests, IdentityQuestionsWithoutAttachmentsAreAnsweredByTheApplication) {
    setClient([](auto& s) { s.companionCharacter = KORVELCompanionCharacter::korvel; });
    // Sent without a character argument; the companion already bound to the Session is what makes
    // this an identity question.
    EXPECT_TRUE(send("Which model are you?"));
    EXPECT_TRUE(operations->providerGenerations.empty());
    EXPECT_TRUE(providerClient->calls().empty());
    const KORVELSession answered = current();
    // The user's question and the application's answer are both recorded, although neither the
    // stream start nor the provider client was called.
    ASSERT_EQ(answered.turns.size(), 2u);
    const KORVELTurn& assistant = answered.turns[1];
    EXPECT_EQ(assistant.origin, KORVELTurnOrigin::appModelDisclosure);
    ASSERT_TRUE(assistant.requestSnapshot);
    // The send asked for full context, but a locally written answer uses no earlier turns, and its
    // snapshot says so.
    EXPECT_EQ(assistant.requestSnapshot->contextStrategy, KORVELContextStrategy::noMemory);
    EXPECT_FALSE(assistant.requestSnapshot->companionProviderInstructions);
    ASSERT_TRUE(assistant.requestSnapshot->provider);
    // The expected text is rebuilt from the identity stored on the turn, so the answer and its
    // record must describe the same connection.
    EXPECT_EQ(assistant.text, KORVELModelIdentityDisclosure::providerAnswer(*assistant.requestSnapshot->provider,
                                                                             KORVELCompanionCharacter::korvel));

    // With an attachment the same question is an ordinary request.
    EXPECT_TRUE(send("Which model are you?", {textAttachment("notes.txt")}));
    // Still the first recorded request, since the question answered above did not reach the stream
    // start.
    ASSERT_EQ(operations->providerGenerations.size(), 1u);
    EXPECT_TRUE(operations->providerGenerations[0].snapshot.companionProviderInstructions);

    // Outside a companion conversation only a name question is answered.
    setClient([](auto& s) { s.companionCharacter.reset(); });
    // setClient has removed the companion, so the same words now go to the provider and the count
    // rises from 1 to 2.
    EXPECT_TRUE(send("Which model are you?"));
    EXPECT_EQ(operations->providerGenerations.size(), 2u);
}

// The stored name changes but the version does not, so the send passes the version check and fails
// on the identity text. The companion is needed because its instructions quote that identity.
// Ordinary prompts and identity questions are both refused, and neither adds a turn.
TEST_F(WorkspaceProviderSendTests, AnIdentityThatCannotBeDescribedIsRefused) {
    // A connection name with a control character cannot be quoted to the model.
    providers->connections[connection.id].name = "Work\x01";
    setClient([](auto& s) { s.companionCharacter = KORVELCompanionCharacter::oska; });
    const KORVELSession before = current();
    EXPECT_FALSE(send("hello"));
    EXPECT_EQ(banner(), unverifiedMessage);
    EXPECT_FALSE(send("Which model are you?"));
    EXPECT_EQ(banner(), unverifiedMessage);
    EXPECT_EQ(current(), before);
}

TEST_F(WorkspaceProviderSendTests, ThrownErrorsAreShownAndNothingStarts) {
    // Kept as an exception pointer for the scripted provider store to raise in place of handing
    // out the credential.
    providers->credentialError = std::make_exception_ptr(
        ProviderClientError::invalid("The credential does not belong to this destination. Replace it in Settings → Client."));
    EXPECT_FALSE(send("hello", {}, KORVELCompanionCharacter::oska));
    EXPECT_EQ(banner(), "The credential does not belong to this destination. Replace it in Settings → Client.");
    // The send named a companion for an unbound Session. A failure must not leave that binding
    // behind.
    EXPECT_FALSE(current().companionCharacter);
    EXPECT_TRUE(operations->providerGenerations.empty());

    // Cleared so that the next send gets past the credential and is stopped by its size.
    providers->credentialError = nullptr;
    // One byte over the limit, as each 'x' is a single byte in UTF-8.
    EXPECT_FALSE(send(std::string(WorkspaceModel::maximumProviderTransmittedBytes + 1, 'x')));
    EXPECT_EQ(banner(), "The provider request or response exceeded Tessary's bounded request or response limits.");
    EXPECT_TRUE(operations->providerGenerations.empty());
}

// Snapshots as a Client request of the fixture's connection would carry them.
class ProviderAttachmentValidationTests : public ::testing::Test {
public:
    // Handed directly to the validation and not registered with any store.
    ProviderConnection connection;
    KORVELRequestSnapshot snapshot;

    // Replaces the connection's values but does not empty the snapshot's attachment and media
    // lists.
    void SetUp() override {
        connection.id = UUID::random();
        connection.version = UUID::random();
        connection.models = {{"gpt", true, ProviderImageInputMode::enabled}};
        snapshot.modelID = "gpt";
    }

    // Returns the new ID so that addMedia can point a media reference at the same attachment. An
    // empty format is allowed and is a case of its own in the table.
    UUID attach(std::optional<KORVELAttachmentFormat> format) {
        KORVELAttachmentReference reference;
        reference.id = UUID::random();
        reference.format = format;
        snapshot.attachmentReferences.push_back(reference);
        return reference.id;
    }
    // The media list is optional and is created on first use, so a snapshot without media has no
    // list at all, not an empty one. The ID need not belong to an attachment, which lets a test
    // build an orphan.
    void addMedia(const UUID& attachmentID, KORVELMediaKind kind = KORVELMediaKind::image) {
        RuntimeMediaReference reference;
        reference.attachmentID = attachmentID;
        reference.kind = kind;
        if (!snapshot.mediaReferences) snapshot.mediaReferences.emplace();
        snapshot.mediaReferences->push_back(reference);
    }
    // The thrown error's text, or none when the connection can carry the snapshot.
    std::optional<std::string> refusal() {
        // Only ProviderClientError counts as a refusal. Another exception type would leave this
        // method and fail the test.
        try {
            WorkspaceModel::validateProviderAttachments(snapshot, connection);
            return std::nullopt;
        } catch (const ProviderClientError& error) {
            return error.description();
        }
    }
};

// Expected for an audio attachment or a video reference even when images are enabled.
constexpr std::string_view unsupportedMedia =
    "This Client connection sends text, searchable document text and enabled images. Audio, video and scanned/native-PDF input "
    "are not implemented for provider connections; exclude them from this request.";
// Expected for an attachment without a format while images are enabled. With images off, the same
// attachment gives the next message.
constexpr std::string_view imageCapable =
    "This Client connection accepts text, searchable document text and images. Exclude audio, video or scanned/native-PDF context "
    "before sending.";
constexpr std::string_view imagesDisabled =
    "Image sending is not enabled for this Client model. In Settings → Client → Models, discover image support or set Image input "
    "to Enabled, then reselect the model in this Session. You can instead exclude earlier images or choose No memory.";
// Expected whenever images and media references do not pair one to one: none, two for one image,
// or a reference with no attachment.
constexpr std::string_view missingReference = "An image is missing its managed reference. Reattach the original image before sending.";

TEST_F(ProviderAttachmentValidationTests, TheTransmittedTextIsBoundedInUTF8Bytes) {
    // "é" is two bytes: 950,000 of them are exactly at the limit.
    std::string text;
    // Gives 950,000 × 2 = 1,900,000 bytes, which passes. The single "x" added below makes
    // 1,900,001 and is refused, although the text has far fewer characters than that.
    for (int i = 0; i < 950000; ++i) text += "é";
    snapshot.transmittedText = text;
    EXPECT_EQ(refusal(), std::nullopt);
    snapshot.transmittedText += "x";
    EXPECT_EQ(refusal(), "The provider request or response exceeded Tessary's bounded request or response limits.");
}

TEST_F(ProviderAttachmentValidationTests, EachRefusalNamesWhatTheConnectionCannotCarry) {
    using F = KORVELAttachmentFormat;
    // An empty mode means that the model declares nothing about images, and an empty expected text
    // means that the snapshot is accepted.
    struct Row {
        const char* name;
        std::optional<ProviderImageInputMode> mode;
        std::function<void(ProviderAttachmentValidationTests&)> build;
        std::optional<std::string_view> expected;
    };
    const std::vector<Row> rows = {
        {"text and documents pass", ProviderImageInputMode::disabled,
         [](auto& t) {
             t.attach(F::markdown);
             t.attach(F::searchablePDF);
             // A scanned PDF listed as an attachment without a media reference is accepted, even
             // with images off.
             t.attach(F::scannedPDF);
         },
         std::nullopt},
        {"an image with its reference passes when enabled", ProviderImageInputMode::enabled, [](auto& t) { t.addMedia(t.attach(F::image)); },
         std::nullopt},
        {"an earlier image with image input off", ProviderImageInputMode::disabled, [](auto& t) { t.addMedia(t.attach(F::image)); },
         imagesDisabled},
        {"automatic without a declaration is off", std::nullopt, [](auto& t) { t.addMedia(t.attach(F::image)); }, imagesDisabled},
        {"an audio attachment with images on", ProviderImageInputMode::enabled, [](auto& t) { t.attach(F::audio); }, unsupportedMedia},
        {"a video media reference", ProviderImageInputMode::enabled, [](auto& t) { t.addMedia(UUID::random(), KORVELMediaKind::video); },
         unsupportedMedia},
        {"a reference without format, images on", ProviderImageInputMode::enabled, [](auto& t) { t.attach(std::nullopt); }, imageCapable},
        {"a reference without format, images off", ProviderImageInputMode::disabled, [](auto& t) { t.attach(std::nullopt); },
         imagesDisabled},
        {"an image without its media reference", ProviderImageInputMode::enabled, [](auto& t) { t.attach(F::image); }, missingReference},
        {"two references for one image", ProviderImageInputMode::enabled,
         [](auto& t) {
             // Both references carry the same ID. An image needs exactly one, so a duplicate is
             // refused like a missing one.
             const UUID id = t.attach(F::image);
             t.addMedia(id);
             t.addMedia(id);
         },
         missingReference},
        {"a media reference without its attachment", ProviderImageInputMode::enabled, [](auto& t) { t.addMedia(UUID::random()); },
         missingReference},
    };
    for (const Row& row : rows) {
        SetUp();
        // SetUp leaves the lists filled by the previous row, so the snapshot is replaced as a
        // whole and its model ID set again.
        snapshot = KORVELRequestSnapshot{};
        snapshot.modelID = "gpt";
        connection.models[0].imageInputMode = row.mode;
        row.build(*this);
        const auto refused = refusal();
        // The expected view is copied into a string so that both sides have the same optional
        // type. Two empty values are equal, which is how accepted rows pass.
        EXPECT_EQ(refused, row.expected ? std::optional<std::string>(*row.expected) : std::nullopt) << row.name;
    }
}

TEST_F(WorkspaceProviderSendTests, CompanionSnapshotsAcceptTheLegacyInstructionsOnlyOnRetry) {
    // A local copy is enough, because the check is static and takes the Session as an argument.
    KORVELSession oska = client;
    oska.companionCharacter = KORVELCompanionCharacter::oska;
    KORVELRequestSnapshot snapshot;
    snapshot.modelID = "gpt";
    snapshot.provider = WorkspaceModel::expectedProviderIdentity(connection, "gpt");
    // Captures by reference, so each call sees the latest edits to the snapshot and the Session.
    const auto check = [&](bool retry) { return WorkspaceModel::providerCompanionSnapshotIsValid(snapshot, oska, connection, retry); };

    snapshot.companionProviderInstructions = KORVELModelIdentityDisclosure::nylaProviderInstructions(*snapshot.provider);
    EXPECT_TRUE(check(false));
    // The older instruction text is accepted for a retry and refused for a new request. Having no
    // instructions, tried next, is treated the same way.
    snapshot.companionProviderInstructions = KORVELModelIdentityDisclosure::mireoProviderInstructions(*snapshot.provider);
    EXPECT_TRUE(check(true));
    EXPECT_FALSE(check(false));
    snapshot.companionProviderInstructions.reset();
    EXPECT_TRUE(check(true));
    EXPECT_FALSE(check(false));
    // Another companion never inherits the allowance.
    oska.companionCharacter = KORVELCompanionCharacter::tarin;
    EXPECT_FALSE(check(true));
    // An identity of an older configuration does not fit the connection as it is.
    oska.companionCharacter = KORVELCompanionCharacter::oska;
    // The same Session without instructions passed as a retry above, so the changed version alone
    // causes this refusal.
    snapshot.provider->configurationVersion = UUID::random();
    EXPECT_FALSE(check(true));
}

TEST_F(WorkspaceProviderSendTests, SelectingATargetPinsTheConnectionVersion) {
    ProviderConnection other = connection;
    other.id = UUID::random();
    other.version = UUID::random();
    // One enabled and one disabled model on the same connection, so a refusal of "off" is down to
    // the model and not the connection.
    other.models = {{"gpt-2", true, std::nullopt}, {"off", false, std::nullopt}};
    providers->connections[other.id] = other;

    // Busy: refused, target kept.
    onMain([&] { model->generationRequestIDsBySession.modify([&](auto& map) { map[client.id] = UUID::random(); }); });
    // The target is passed without a version. On success the model fills in the connection's
    // current one, as checked further down.
    EXPECT_FALSE(onMain([&] { return model->selectProviderTarget({other.id, "gpt-2", std::nullopt}, client.id); }));
    EXPECT_EQ(current().providerTarget, client.providerTarget);
    // Ends the busy state, so that the next refusal can come only from the disabled model.
    onMain([&] { model->generationRequestIDsBySession.set({}); });

    EXPECT_FALSE(onMain([&] { return model->selectProviderTarget({other.id, "off", std::nullopt}, client.id); }));
    const std::size_t savesBefore = saves();
    clock = Date{900};
    EXPECT_TRUE(onMain([&] { return model->selectProviderTarget({other.id, "gpt-2", std::nullopt}, client.id); }));
    EXPECT_EQ(current().providerTarget, (KORVELProviderTarget{other.id, "gpt-2", other.version}));
    EXPECT_EQ(current().updatedAt, Date{900});
    // The two refused selections came before the count was taken, so this is the one save of the
    // accepted change.
    EXPECT_EQ(saves(), savesBefore + 1);

    privateMode->enabled = true;
    EXPECT_FALSE(onMain([&] { return model->selectProviderTarget({connection.id, "gpt", std::nullopt}, client.id); }));
    EXPECT_EQ(banner(), privateModeMessage);
}

}  // namespace
}  // namespace korvel
