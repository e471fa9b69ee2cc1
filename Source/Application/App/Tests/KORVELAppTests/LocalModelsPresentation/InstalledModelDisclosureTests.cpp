/*
 * Checks which catalogue models get a disclosure record and what each record carries. The body
 * runs as a job on a test executor: it fills a scripted library with a catalogue, install states
 * and default choices, then compares the records built from it. A model needs an installed state,
 * a revision and a repository name that forms a page address; failing one of these drops it
 * without an error. An observation scope around the build confirms which library properties were
 * read.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "Application/LocalModelsPresentation/InstalledModelDisclosure.h"
#include "Application/LocalModelsPresentation/LocalModelsFormatting.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "Support/CatalogueModelFixture.h"
#include "Support/Driving.h"
#include "Support/ScriptedLocalModelLibrary.h"

namespace korvel {
namespace {

TEST(InstalledModelDisclosureTests, ListsInstalledPinnedModelsInCatalogueOrder) {
    TestExecutor main;
    test::runAsJob(main, [&] {
        test::ScriptedLocalModelLibrary library(main);
        EXPECT_TRUE(InstalledModelDisclosure::records(library).empty());

        CuratedModelCatalogue catalogue;
        for (const char* id : {"CM-A", "CM-B", "CM-C", "CM-D", "CM-E", "CM-F", "CM-G"}) {
            catalogue.models.push_back(test::catalogueTestModel(id, std::string("Model ") + id));
        }
        // CM-B and CM-F are installed like CM-A, so the flaw set here is the only reason they are
        // left out. CM-C, CM-D and CM-E are sound models that drop out through their state.
        catalogue.models[1].revision.reset();                   // no revision
        catalogue.models[5].repository = "bad repository name";  // no page can be formed
        catalogue.models[6].runtimeProfile->requiredBytes = std::numeric_limits<std::uint64_t>::max();
        // Without a runtime profile the record still appears; only its validated envelope is
        // empty, as checked below.
        catalogue.models[0].runtimeProfile.reset();
        catalogue.models[0].termsLinks = std::vector<CuratedModelTermsLink>{{"Licence", "https://example.com/licence"}};
        library.catalogueValue.set(catalogue);
        library.setState("CM-A", LocalModelState::installed());
        library.setState("CM-B", LocalModelState::installed());
        library.setState("CM-C", LocalModelState::downloading(0.5));
        library.setState("CM-D", LocalModelState::paused(0.5));
        library.setState("CM-E", LocalModelState::failed("x"));
        library.setState("CM-F", LocalModelState::installed());
        library.setState("CM-G", LocalModelState::installed());
        library.preferredSessionModelIDValue.set("CM-G");
        library.protectedFallbackModelIDValue.set("CM-G");

        // The scope has to open before the records are built, since it is those reads that the
        // loop at the end looks for.
        ObservationTracking tracking;
        const auto records = InstalledModelDisclosure::records(library);
        // Seven models go in and two come out. ASSERT leaves the lambda on a wrong count, which
        // keeps the indexing below within bounds.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].id, "CM-A");
        EXPECT_EQ(records[1].id, "CM-G");
        EXPECT_EQ(records[0].modelPage, "https://huggingface.co/korvel-test/CM-A");
        EXPECT_EQ(records[0].revision, std::string(40, 'a'));
        EXPECT_EQ(records[0].declaredInstalledBytes, 4 * test::testGiB);
        EXPECT_EQ(records[0].validatedEnvelopeBytes, std::nullopt);
        EXPECT_EQ(records[0].termsLinks.size(), 1u);
        EXPECT_TRUE(records[1].termsLinks.empty());
        EXPECT_FALSE(records[0].isDefault);
        EXPECT_TRUE(records[1].isDefault);
        EXPECT_TRUE(records[1].isProtectedFallback);
        // The admission allowance of 2^64 − 1 shows as the byte text of 2^63 − 1.
        EXPECT_EQ(LocalModelsFormatting::binaryByteCount(*records[1].validatedEnvelopeBytes, "en_US"), "8 EB");
        for (const char* name : {"catalogue", "states", "preferredSessionModelID", "protectedFallbackModelID"}) {
            EXPECT_TRUE(tracking.accessedProperties().contains(name)) << name;
        }
    });
}

}  // namespace
}  // namespace korvel
