/*
 * Checks when NemotronModelOptions::isAvailable admits a model: it must match the pin, have a
 * suitable reasoning contract, agree with its catalogue entry, be installed and have no operation
 * running on it. Each table row starts from an arrangement that passes and changes one part of the
 * model or of a scripted library, so the row's result can be put down to that change. Two further
 * tests cover pins without a revision and the library properties that an observer must see being
 * read. The checks run as jobs on a TestExecutor, which the library is also built with.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KORVELPlatform/Async/TestExecutor.h"
#include "LocalModels/NemotronModelOptions.h"
#include "Support/Driving.h"
#include "Support/NemotronTestPin.h"
#include "Support/ScriptedLocalModelLibrary.h"

namespace korvel {
namespace {

// One arrangement of the given model and the library, changed from the passing baseline.
struct Case {
    std::string name;
    // Receives the model passed to the check and the library separately, so a row can make the two
    // disagree.
    std::function<void(std::optional<CuratedModel>& model, test::ScriptedLocalModelLibrary& library)> change;
    bool expected;
};

// Edits the last catalogue entry, which is the pinned model only because the table test lists it
// after CM-other. The catalogue must be present and not empty.
void setCatalogueEntry(test::ScriptedLocalModelLibrary& library, const std::function<void(CuratedModel&)>& change) {
    library.catalogueValue.modify([&](auto& catalogue) { change(catalogue->models.back()); });
}

// Model and contract must both be set, as they are dereferenced unchecked. The contract's version
// stays as it was, so only the pairing of format and adapter is tested.
void setContract(std::optional<CuratedModel>& model, KORVELReasoningOutputFormat format,
                 std::optional<KORVELReasoningRuntimeAdapter> adapter) {
    model->reasoningOutputContract->format = format;
    model->reasoningOutputContract->runtimeAdapter = adapter;
}

TEST(NemotronModelOptionsTests, OnlyTheInstalledPinnedRevisionWithANemotronContractQualifies) {
    using Format = KORVELReasoningOutputFormat;
    using Adapter = KORVELReasoningRuntimeAdapter;
    const NemotronPinnedModel pin = test::nemotronTestPin();
    // Most rows break one condition and expect false. The true rows besides the baseline mark the
    // limits of the rule: an operation on a different model does not block this one, and a display
    // name that differs from the catalogue's is ignored. The row that is one character off relies
    // on the test pin's revision not ending in 8.
    const std::vector<Case> cases{
        {"baseline", [](auto&, auto&) {}, true},
        {"no model", [](auto& model, auto&) { model.reset(); }, false},
        {"another id", [](auto& model, auto&) { model->id = "CM-NEMOTRON35-30B-A3B-8B"; }, false},
        {"another repository", [](auto& model, auto&) { model->repository += "-mlx"; }, false},
        {"revision one character off", [](auto& model, auto&) { model->revision->back() = '8'; }, false},
        {"no revision", [](auto& model, auto&) { model->revision.reset(); }, false},
        {"no contract", [](auto& model, auto&) { model->reasoningOutputContract.reset(); }, false},
        {"Gemma adapter", [](auto& model, auto&) { setContract(model, Format::structuredChannels, Adapter::gemmaThoughtChannel); }, false},
        {"Nemotron adapter on tagged text", [](auto& model, auto&) { setContract(model, Format::taggedText, Adapter::nemotronThinking); },
         false},
        {"Nemotron adapter on unstructured output",
         [](auto& model, auto&) { setContract(model, Format::unstructured, Adapter::nemotronThinking); }, false},
        {"contract without a version", [](auto& model, auto&) { model->reasoningOutputContract->version = 0; }, false},
        {"no catalogue", [](auto&, auto& library) { library.catalogueValue.set(std::nullopt); }, false},
        {"empty catalogue", [](auto&, auto& library) { library.catalogueValue.set(CuratedModelCatalogue{}); }, false},
        {"catalogue entry without revision", [](auto&, auto& library) { setCatalogueEntry(library, [](auto& m) { m.revision.reset(); }); },
         false},
        {"catalogue entry of another repository",
         [](auto&, auto& library) { setCatalogueEntry(library, [](auto& m) { m.repository = "mlx-community/other"; }); }, false},
        {"catalogue entry of another revision",
         [](auto&, auto& library) { setCatalogueEntry(library, [](auto& m) { m.revision = std::string(40, 'f'); }); }, false},
        {"downloading", [](auto& model, auto& library) { library.setState(model->id, LocalModelState::downloading(0.5)); }, false},
        {"paused", [](auto& model, auto& library) { library.setState(model->id, LocalModelState::paused(0.5)); }, false},
        {"failed", [](auto& model, auto& library) { library.setState(model->id, LocalModelState::failed("Disk full")); }, false},
        {"not installed", [](auto& model, auto& library) { library.setState(model->id, LocalModelState::notInstalled()); }, false},
        {"no state", [](auto&, auto& library) { library.statesValue.set({}); }, false},
        {"operation on this model", [](auto& model, auto& library) { library.operationModelIDValue.set(model->id); }, false},
        {"operation on another model", [](auto&, auto& library) { library.operationModelIDValue.set("CM-other"); }, true},
        {"other fields differ from the catalogue's", [](auto& model, auto&) { model->displayName = "Renamed"; }, true},
    };

    TestExecutor main;
    test::runAsJob(main, [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Library and model are built anew for each row, so one row's change cannot reach the
            // next.
            test::ScriptedLocalModelLibrary library(main);
            const CuratedModel pinned = test::pinnedNemotronModel(pin);
            // The pinned model has to come last, because setCatalogueEntry changes the entry at
            // the back.
            library.setCatalogue({test::catalogueTestModel("CM-other", "Other"), pinned});
            library.setState(pinned.id, LocalModelState::installed());
            // A separate optional copy lets a row alter or clear the model while the catalogue
            // keeps its own entry intact.
            std::optional<CuratedModel> model = pinned;
            c.change(model, library);
            EXPECT_EQ(NemotronModelOptions::isAvailable(model, library, pin), c.expected);
        }
    });
}

TEST(NemotronModelOptionsTests, TheProductionPinAdmitsNothingUntilItHasARevision) {
    TestExecutor main;
    test::runAsJob(main, [&] {
        test::ScriptedLocalModelLibrary library(main);
        CuratedModel model = test::pinnedNemotronModel();
        library.setCatalogue({model});
        library.setState(model.id, LocalModelState::installed());
        // Proves first that this model and library pass with a full pin, so the results below can
        // differ only because of the pin. ASSERT leaves just the lambda here.
        ASSERT_TRUE(NemotronModelOptions::isAvailable(model, library, test::nemotronTestPin()));
        // The expected answer is read from the production pin itself, so the check holds both
        // while the pin has no revision and once it has one.
        EXPECT_EQ(NemotronModelOptions::isAvailable(model, library), NemotronPinnedModel::production().revision.has_value());
        // Clearing the revision on a copy of the test pin covers this case whatever the production
        // pin contains.
        NemotronPinnedModel unpinned = test::nemotronTestPin();
        unpinned.revision.reset();
        EXPECT_FALSE(NemotronModelOptions::isAvailable(model, library, unpinned));
    });
}

TEST(NemotronModelOptionsTests, ReadsTheCatalogueStatesAndOperationForObservers) {
    TestExecutor main;
    test::runAsJob(main, [&] {
        test::ScriptedLocalModelLibrary library(main);
        CuratedModel model = test::pinnedNemotronModel();
        library.setCatalogue({model});
        library.setState(model.id, LocalModelState::installed());
        // Created after the setup and before the call, so that it is in place when isAvailable
        // reads the library.
        ObservationTracking tracking;
        (void)NemotronModelOptions::isAvailable(model, library, test::nemotronTestPin());
        // The result of the call is discarded because only its reads matter. The model is one that
        // qualifies, so no failed condition can end the check before a later property has been
        // read.
        const auto read = tracking.accessedProperties();
        // Only the presence of these three names is required; further reads would not fail the
        // test.
        for (std::string_view name : {"catalogue", "states", "operationModelID"}) EXPECT_TRUE(read.contains(name)) << name;
    });
}

}  // namespace
}  // namespace korvel
