/*
 * Checks two pieces of information about the model a session will use: its capacity, as labelled
 * rows with a note, and a notice saying where a message would be sent. The cases are tables; each
 * one sets up its own fixture, changes the stored model, connection or preference and then asks
 * the view model. The last test follows one notice widget through review, confirmation, private
 * mode, a removed connection and the return to a local session. Several states are also saved as
 * pictures.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>

#include "KORVELCore/Context/KORVELOutputBudgetPolicy.h"
#include "Providers/ProviderCapabilities.h"
#include "Support/Artifacts.h"
#include "Views/Workspace/ComposerNotices.h"
#include "Views/Workspace/ModelCapacityInfoPopover.h"
#include "Workspace/SessionWorkspaceViewModelSupport.h"

using namespace korvel;
using namespace korvel::test;

namespace {

using Info = SessionWorkspaceViewModel::ModelCapacityInfo;
using Row = SessionWorkspaceViewModel::CapacityRow;
using Notice = SessionWorkspaceViewModel::ProviderDestinationNotice;

// The four texts below are compared in full, so a change of wording in the application has to be
// made here as well.
const std::string localNote =
    "Input and output share the context window. When no independent maximum output is declared, KORVEL estimates it from the model "
    "context window. Exact tokenizer, remaining-context, runtime, and memory preflight occurs on Send.";
const std::string clientNote =
    "Context and output limits are provider-defined. Metadata is a declaration, not a measured capacity. Image tokens depend on the "
    "provider; Tessary cannot perform an exact remote token-fit check.";
const std::string destinationDetail =
    "Send transmits the selected conversation context, extracted document text and selected images to this provider. Its processing, "
    "retention and charges apply. Model context capacity is provider-defined; no exact remote token-fit check is available.";
const std::string removedText =
    "This Session's provider connection was removed. Choose another model to continue; saved messages remain available.";

// Gives the value of the first row with this label. No result means that the row is absent, which
// the tests need to tell from a row with an empty value.
std::optional<std::string> rowValue(const Info& info, const std::string& label) {
    for (const Row& row : info.rows) {
        if (row.label == label) return row.value;
    }
    return std::nullopt;
}

// Shows `info` in a popover and saves its picture.
void savePopover(const Info& info, const std::string& name) {
    ModelCapacityInfoPopover popover(nullptr);
    popover.setInfo(info);
    // The width is checked after the popover has fitted itself to its content, so the 440 points
    // hold for every saved content.
    popover.adjustSize();
    EXPECT_EQ(popover.width(), 440);
    saveGrab(popover, name);
}

}  // namespace

// Each case changes a fresh local model, then looks at the rows that must be there and the labels
// that must not.
TEST(ModelCapacityInfo, LocalRowsFromTheCatalogueAndTheDraft) {
    struct Case {
        const char* name;
        std::function<void(CuratedModel&)> model;
        std::int64_t draftCharacters;  // 0: no draft estimate is asked for
        // Stored in each case, 0 included. With 0 the row for the manual cap is absent and the
        // automatic allowance is shown instead.
        std::int64_t outputCap;
        std::vector<Row> expected;  // only these rows are checked, in addition to absent labels
        std::vector<std::string> absent;
    };
    // The estimate counts four characters as one token. 40000 characters give 10,000 tokens, more
    // than the window of 8,192, so the remainder is shown as 0 and not as a negative number. 4000
    // characters give 1,000 tokens, and 32,768 - 1,000 leaves 31,768, well above the manual cap of
    // 4,096, which is therefore shown as it is.
    const std::vector<Case> cases{
        {"no context window", [](CuratedModel& m) { m.contextWindowTokens.reset(); }, 0, 0,
         {{"Context window", "Not independently established"}, {"Maximum model output", "Not independently declared"}},
         {"Estimated input"}},
        {"estimated output maximum",
         [](CuratedModel& m) {
             m.maximumOutputTokens = 8192;
             m.maximumOutputTokensIsEstimated = true;
         },
         0, 0, {{"Context window", "8,192 tokens"}, {"Maximum model output", "8,192 tokens (estimated)"}}, {}},
        {"input above the window", [](CuratedModel&) {}, 40000, 0,
         {{"Estimated input", "approximately 10,000 tokens"},
          {"Remaining shared context", "approximately 0 tokens"},
          {"Automatic output allowance", "approximately 0 tokens"}},
         {"Media allowance", "Current manual output cap"}},
        {"manual output cap", [](CuratedModel& m) { m.contextWindowTokens = 32768; }, 4000, 4096,
         {{"Estimated input", "approximately 1,000 tokens"},
          {"Remaining shared context", "approximately 31,768 tokens"},
          {"Current manual output cap", "approximately 4,096 tokens"}},
         {"Automatic output allowance", "Media allowance"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionViewModelFixture f;
        f.make();
        f.workspace.onMain([&] {
            CuratedModel model = f.selectLocalModel("CM-cap");
            model.displayName = "Capacity Model";
            c.model(model);
            // `model` is a copy, so the edited one has to be written back to the catalogue, where
            // it is the last entry, before the capacity is asked for.
            f.workspace.localModels->catalogueValue->models.back() = model;
            f.workspace.defaults->setInteger(KORVELOutputBudgetPreferenceKeys::manualMaximumTokens, c.outputCap);
            // Without a draft length the draft is left alone, and in the first case the row for
            // the estimated input must then be missing.
            if (c.draftCharacters > 0) f.view->setDraft(std::string(static_cast<std::size_t>(c.draftCharacters), 'a'));
            const Info info = f.view->modelCapacityInfo();
            EXPECT_EQ(info.kind, Info::Kind::local);
            EXPECT_EQ(info.title, "Capacity Model");
            EXPECT_EQ(info.note, localNote);
            EXPECT_FALSE(info.status);
            // Compares optionals, so a missing row fails here with its label instead of being
            // read.
            for (const Row& row : c.expected) EXPECT_EQ(rowValue(info, row.label), row.value) << row.label;
            for (const std::string& label : c.absent) EXPECT_FALSE(rowValue(info, label)) << label;
            if (std::string(c.name) == "manual output cap") savePopover(info, "model-capacity-popover-local");
        });
    }

    // A new fixture in which no model has been selected.
    SessionViewModelFixture f;
    f.make();
    f.workspace.onMain([&] {
        const Info empty = f.view->modelCapacityInfo();
        EXPECT_EQ(empty.kind, Info::Kind::noModel);
        EXPECT_TRUE(empty.rows.empty());
        EXPECT_EQ(empty.note, "Select an installed model to view its capacity.");
        // A Client Session whose connection is gone has no installed model either.
        KORVELSession orphan = f.session;
        // The random connection id matches no stored connection, so the target leads nowhere.
        orphan.providerTarget = KORVELProviderTarget{UUID::random(), "gpt", std::nullopt};
        f.update(orphan);
        EXPECT_EQ(f.view->modelCapacityInfo().kind, Info::Kind::noModel);
    });
}

// Declared limits are shown only if they belong to the connection as it is now and to the very
// model the session has chosen.
TEST(ModelCapacityInfo, ClientRowsOnlyFromCurrentDeclarations) {
    ProviderConnection lab = connectionWith("Lab", {choice("gpt")});
    ProviderCapabilities current;
    current.modelID = "gpt";
    // The binding ties the declaration to this connection. It is worked out before the
    // capabilities are attached to a copy of the connection further down.
    current.binding = ProviderCapabilities::bindingFor(lab);
    current.contextTokens = 128000;
    ProviderCapabilities stale = current;
    // Only the binding differs from `current`; the limits are the same, yet they must no longer be
    // shown.
    stale.binding = std::string(64, '0');
    struct Case {
        const char* name;
        std::string modelID;
        std::optional<ProviderCapabilities> capabilities;
        std::vector<Row> rows;
    };
    const std::vector<Case> cases{
        {"undeclared output", "gpt", current, {{"Declared context window", "128,000 tokens"}, {"Declared output maximum", "Unknown"}}},
        {"stale declaration", "gpt", stale, {}},
        {"no declaration", "gpt", std::nullopt, {}},
        {"model not listed", "unlisted", current, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionViewModelFixture f;
        ProviderConnection connection = lab;
        // The capabilities go to "gpt" in every case, so in the case "unlisted" a current
        // declaration exists but for another model.
        connection.models[0].capabilities = c.capabilities;
        f.providers->stored = {connection};
        f.make();
        f.workspace.onMain([&] {
            KORVELSession client = f.session;
            client.providerTarget = KORVELProviderTarget{lab.id, c.modelID, lab.version};
            f.update(client);
            const Info info = f.view->modelCapacityInfo();
            EXPECT_EQ(info.kind, Info::Kind::client);
            EXPECT_EQ(info.title, "Lab \u00B7 " + c.modelID);
            // The whole list is compared, so an extra row fails too, and an empty list means that
            // no row at all may appear.
            EXPECT_EQ(info.rows, c.rows);
            // The status comes from the connection itself; its exact wording is checked only for
            // the unlisted model, below.
            EXPECT_EQ(info.status, connection.imageInputStatus(c.modelID));
            EXPECT_EQ(info.note, clientNote);
            if (c.modelID == "unlisted") {
                EXPECT_EQ(info.status, "This model is not configured in this connection.");
                savePopover(info, "model-capacity-popover-client-unlisted");
            }
            if (std::string(c.name) == "undeclared output") savePopover(info, "model-capacity-popover-client");
        });
    }
}

// Private mode comes before everything else, then a missing connection, then the live destination.
// The live one asks for a review if the stored version differs or is absent, or if the chosen
// model is disabled.
TEST(ProviderDestinationNotice, ChoosesItsCase) {
    const ProviderConnection lab = connectionWith("Lab", {choice("gpt"), choice("old")});
    ProviderConnection disabledModel = lab;
    // Index 1 is "old"; "gpt" stays enabled. The copy keeps the id and version of `lab`, so both
    // can be used for the targets.
    disabledModel.models[1].enabled = false;
    struct Case {
        const char* name;
        bool privateMode;
        bool preferredInstalled;
        bool connectionExists;
        std::string modelID;
        std::optional<UUID> version;
        std::optional<Notice> expected;
    };
    const Notice live{Notice::Kind::destination, "Destination: Lab \u00B7 https://models.example", destinationDetail, false};
    // Same title and detail as `live`; the flag alone makes the difference.
    Notice review = live;
    review.needsReview = true;
    // In private mode the installed default model decides the text, and the deleted connection in
    // the third case changes nothing about it. Outside private mode that model plays no part.
    const std::vector<Case> cases{
        {"private, default model", true, true, true, "gpt", lab.version,
         Notice{Notice::Kind::privateMode, "Private Mode \u00B7 Preparing the default Local model", "", false}},
        {"private, no default model", true, false, true, "gpt", lab.version,
         Notice{Notice::Kind::privateMode,
                "No Local model is available. Install or enable one in Settings \u2192 Models \u2192 Models.", "", false}},
        {"private, deleted connection", true, true, false, "gpt", lab.version,
         Notice{Notice::Kind::privateMode, "Private Mode \u00B7 Preparing the default Local model", "", false}},
        {"deleted connection", false, true, false, "gpt", lab.version, Notice{Notice::Kind::removed, removedText, "", false}},
        {"live connection", false, false, true, "gpt", lab.version, live},
        {"saved again since", false, false, true, "gpt", UUID::random(), review},
        {"stored before versions", false, false, true, "gpt", std::nullopt, review},
        {"disabled model", false, false, true, "old", lab.version, review},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionViewModelFixture f;
        if (c.connectionExists) f.providers->stored = {disabledModel};
        f.make();
        f.workspace.onMain([&] {
            // The session is still local at this point, and a local session has no destination to
            // announce.
            EXPECT_FALSE(f.view->providerDestinationNotice());
            f.workspace.privateMode->enabled = c.privateMode;
            // The model is added and made the preferred one in a single step; without it the
            // preference stays unset.
            if (c.preferredInstalled) f.workspace.localModels->preferred = f.workspace.localModels->addInstalled("CM-d", "rev-d");
            KORVELSession client = f.session;
            client.providerTarget = KORVELProviderTarget{lab.id, c.modelID, c.version};
            f.update(client);
            // Compares kind, title, detail and review flag together.
            EXPECT_EQ(f.view->providerDestinationNotice(), c.expected);
        });
    }
}

// The button only proposes a target. The session keeps its old one until the proposal is
// confirmed.
TEST(ProviderDestinationNotice, ReviewProposesTheCurrentVersionOnly) {
    SessionViewModelFixture f;
    const ProviderConnection lab = connectionWith("Lab", {choice("gpt")});
    f.providers->stored = {lab};
    f.make();
    f.workspace.onMain([&] {
        // Kept for the last step, which puts the session back to having no provider.
        const KORVELSession local = f.session;
        KORVELSession client = f.session;
        // The random version differs from the one in `lab`, which is what brings up the review.
        client.providerTarget = KORVELProviderTarget{lab.id, "gpt", UUID::random()};
        f.update(client);
        ProviderDestinationNoticeView view(*f.view);
        EXPECT_FALSE(view.isHidden());
        EXPECT_FALSE(view.reviewButton()->isHidden());
        EXPECT_FALSE(view.unavailableLabel()->isHidden());
        EXPECT_EQ(view.reviewButton()->text(), "Review connection and model selection");
        EXPECT_TRUE(view.shieldIcon()->isHidden());
        view.resize(560, view.sizeHint().height());
        saveGrab(view, "provider-destination-notice-review");

        view.reviewButton()->click();
        // The next line reads the value, so the test must stop here if there is none.
        ASSERT_TRUE(f.view->state.pendingProviderTarget);
        // Connection and model are unchanged; the random version is replaced by the current one.
        EXPECT_EQ(*f.view->state.pendingProviderTarget, (KORVELProviderTarget{lab.id, "gpt", lab.version}));
        EXPECT_EQ(f.model().session(f.session.id)->providerTarget, client.providerTarget);

        // Confirmed: the notice drops its review part.
        client.providerTarget = *f.view->state.pendingProviderTarget;
        f.update(client);
        EXPECT_TRUE(view.reviewButton()->isHidden());
        saveGrab(view, "provider-destination-notice-destination");

        // The companion opens the Settings instead.
        int openings = 0;
        SessionWorkspaceViewModel::Given given;
        given.presentation = SessionWorkspaceViewModel::Presentation::companion;
        given.companionOpenSettings = [&] { ++openings; };
        // Gets a view model of its own, because the presentation is fixed when it is built.
        SessionWorkspaceViewModel companion(f.model(), *f.window, client, f.workspace.defaults, given);
        companion.reviewProviderDestination();
        EXPECT_EQ(openings, 1);
        // Opening the Settings takes the place of the proposal, so nothing is left pending.
        EXPECT_FALSE(companion.state.pendingProviderTarget);

        f.workspace.privateMode->enabled = true;
        f.model().privateModePreferences().changes().notifyChanged();
        EXPECT_FALSE(view.shieldIcon()->isHidden());
        EXPECT_TRUE(view.detailLabel()->isHidden());
        // No local model has been installed in this test, hence this text and not the one about
        // preparing the default model.
        EXPECT_EQ(view.textLabel()->text().toStdString(),
                  "No Local model is available. Install or enable one in Settings \u2192 Models \u2192 Models.");
        saveGrab(view, "provider-destination-notice-private-mode");

        // Private mode has to go off first, as its notice would hide the one about the removed
        // connection. The announcement for the providers below then refreshes the widget for both
        // changes.
        f.workspace.privateMode->enabled = false;
        f.providers->stored.clear();
        f.model().providers().changes().notifyChanged();
        EXPECT_EQ(view.textLabel()->text().toStdString(), removedText);
        saveGrab(view, "provider-destination-notice-removed");

        // With the provider target gone there is nothing to announce, and the whole widget hides.
        f.update(local);
        EXPECT_TRUE(view.isHidden());
    });
}
