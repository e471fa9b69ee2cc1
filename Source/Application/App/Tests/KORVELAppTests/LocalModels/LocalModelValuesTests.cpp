/*
 * Checks the value types of local model management by building them directly and comparing results
 * with fixed expectations; no server, file or clock takes part. Most tests are tables: a row holds
 * the inputs and the expected answer, and a loop feeds it to the code and names the row when it
 * fails. The transfer estimator is the one stateful subject, so the order of its update calls
 * matters and time is passed in as explicit dates. The last tests build small catalogues in memory
 * to check size sums and the lookup of audit metadata.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "KORVELCore/Foundation/Date.h"
#include "LocalModels/LocalModelAuditMetadata.h"
#include "LocalModels/LocalModelInstallStage.h"
#include "LocalModels/LocalModelLibrary.h"
#include "LocalModels/LocalModelLibraryError.h"
#include "LocalModels/LocalModelState.h"
#include "LocalModels/LocalModelTransferEstimator.h"
#include "LocalModels/ManagedModelInstallError.h"

namespace korvel {
namespace {

TEST(LocalModelStateTests, EqualOnlyForTheSameCaseAndExactlyEqualPayloads) {
    const Date d1 = Date::fromUnixTime(1'800'000'000);
    // One millisecond is the smallest date difference tested here. Date has to keep fractions of a
    // second at this magnitude, or the second row below would compare equal.
    const Date d2 = d1.addingSeconds(0.001);
    struct Case {
        LocalModelState a;
        LocalModelState b;
        bool equal;
    };
    // The false rows change one thing at a time: the date, the fraction, the text or the case. Two
    // rows pair an empty-looking payload, a fraction of 0 or an empty message, with notInstalled,
    // so that equality cannot be decided by payload alone.
    const Case cases[] = {
        {LocalModelState::retryScheduled(0.5, d1), LocalModelState::retryScheduled(0.5, d1), true},
        {LocalModelState::retryScheduled(0.5, d1), LocalModelState::retryScheduled(0.5, d2), false},
        {LocalModelState::retryScheduled(0.5, d1), LocalModelState::retryScheduled(0.5000001, d1), false},
        {LocalModelState::downloading(0.25), LocalModelState::downloading(0.25), true},
        {LocalModelState::downloading(0.25), LocalModelState::paused(0.25), false},
        {LocalModelState::waitingForNetwork(0.1), LocalModelState::paused(0.1), false},
        {LocalModelState::waitingForNetwork(0), LocalModelState::notInstalled(), false},
        {LocalModelState::failed("Disk full."), LocalModelState::failed("Disk full."), true},
        {LocalModelState::failed("Disk full."), LocalModelState::failed("Disk full"), false},
        {LocalModelState::failed(""), LocalModelState::notInstalled(), false},
        {LocalModelState::notInstalled(), LocalModelState::notInstalled(), true},
        {LocalModelState::installed(), LocalModelState::notInstalled(), false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal) << "row " << i;
        // The swapped comparison catches an operator that looks at the payload of only one side.
        EXPECT_EQ(cases[i].b == cases[i].a, cases[i].equal) << "row " << i;
    }
}

TEST(LocalModelStateTests, EachCaseCarriesOnlyItsOwnPayload) {
    const Date at = Date::fromUnixTime(1'800'000'000);
    const LocalModelState scheduled = LocalModelState::retryScheduled(0.4, at);
    EXPECT_EQ(scheduled.kind(), LocalModelState::Case::retryScheduled);
    EXPECT_EQ(scheduled.fraction(), 0.4);
    EXPECT_EQ(scheduled.retryDate(), at);
    // An accessor for a payload the case does not have gives nullopt, not a default such as 0 or
    // an old date. Callers can therefore tell "no fraction" from "fraction 0".
    EXPECT_EQ(LocalModelState::paused(0.2).retryDate(), std::nullopt);
    EXPECT_EQ(LocalModelState::failed("x").fraction(), std::nullopt);
    EXPECT_EQ(LocalModelState::failed("x").message(), "x");
    EXPECT_EQ(LocalModelState::installed().fraction(), std::nullopt);
}

TEST(LocalModelInstallStageTests, EqualForTheSameCaseAndPath) {
    EXPECT_EQ(LocalModelInstallStage::downloading("sub/a.bin"), LocalModelInstallStage::downloading("sub/a.bin"));
    EXPECT_NE(LocalModelInstallStage::downloading("sub/a.bin"), LocalModelInstallStage::downloading("a.bin"));
    // The same path in two different stages must still differ, so the case takes part in the
    // comparison as well as the path.
    EXPECT_NE(LocalModelInstallStage::downloading("a.bin"), LocalModelInstallStage::verifying("a.bin"));
    EXPECT_NE(LocalModelInstallStage::preparing(), LocalModelInstallStage::registering());
    EXPECT_EQ(LocalModelInstallStage::verifying("a.bin").path(), "a.bin");
}

TEST(ManagedModelInstallErrorTests, EveryCaseHasItsText) {
    struct Case {
        ManagedModelInstallError error;
        std::string_view text;
    };
    // The recoverable network row shows composition: a fixed sentence about resuming comes first,
    // then the detail text given to the factory. The two mismatch rows insert the path as given,
    // with its folder.
    const Case cases[] = {
        {ManagedModelInstallError::sizeMismatch("c.bin"), "Downloaded size did not match the approved manifest for c.bin."},
        {ManagedModelInstallError::hashMismatch("sub/c.bin"), "Downloaded content did not match the approved manifest for sub/c.bin."},
        {ManagedModelInstallError::recoverableNetwork("The network connection is unavailable.", std::nullopt),
         "The model download was interrupted and will resume automatically. The network connection is unavailable."},
        {ManagedModelInstallError::invalidResponse(), "The model server returned an invalid response."},
        {ManagedModelInstallError::insufficientDisk(), "There is not enough free disk space for this installation."},
        {ManagedModelInstallError::destinationExists(), "This exact model revision is already installed."},
        {ManagedModelInstallError::paused(), "The model download is paused."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.description(), c.text);
        // what() has to carry the same text as description(), since code that catches
        // std::exception sees only what(). The copy into std::string supplies the terminating null
        // that a string_view does not promise.
        EXPECT_STREQ(c.error.what(), std::string(c.text).c_str());
    }
}

TEST(ManagedModelInstallErrorTests, EqualityComparesCaseTextAndRetryDelay) {
    using E = ManagedModelInstallError;
    struct Case {
        E a;
        E b;
        bool equal;
    };
    // The retry delay counts even where the text is the same: 120 differs from both no delay and
    // 120.5. Case counts too, since a size and a hash mismatch for the same path are unequal.
    const Case cases[] = {
        {E::recoverableNetwork("x", 120), E::recoverableNetwork("x", 120), true},
        {E::recoverableNetwork("x", 120), E::recoverableNetwork("x", std::nullopt), false},
        {E::recoverableNetwork("x", 120), E::recoverableNetwork("x", 120.5), false},
        {E::recoverableNetwork("x", std::nullopt), E::recoverableNetwork("y", std::nullopt), false},
        {E::recoverableNetwork("x", std::nullopt), E::recoverableNetwork("x", std::nullopt), true},
        {E::sizeMismatch("a"), E::hashMismatch("a"), false},
        {E::sizeMismatch("a"), E::sizeMismatch("b"), false},
        {E::paused(), E::paused(), true},
        {E::paused(), E::invalidResponse(), false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal) << "row " << i;
}

TEST(LocalModelLibraryErrorTests, EveryCaseHasItsMessageAndTheProtectionCounts) {
    using E = LocalModelLibraryError;
    EXPECT_EQ(E::modelNotInstalled().description(), "This exact managed model revision is not installed.");
    EXPECT_EQ(E::acknowledgementMissing().description(), "The applicable model licence acknowledgement could not be verified.");
    // The protection selects the word in the sentence: fallback gives "Fallback", while
    // sessionDefault gives "Default".
    EXPECT_EQ(E::protectedModel(ModelManagementProtection::fallback).description(),
              "Choose another Fallback model before disabling or removing this model.");
    EXPECT_EQ(E::protectedModel(ModelManagementProtection::sessionDefault).description(),
              "Choose another Default model before disabling or removing this model.");
    EXPECT_NE(E::protectedModel(ModelManagementProtection::fallback), E::protectedModel(ModelManagementProtection::sessionDefault));
    EXPECT_EQ(E::operationInProgress().description(), "Another Local model operation is still in progress.");
}

TEST(LocalModelTransferEstimatorTests, SmoothsTheRateOverSamplesHalfASecondApart) {
    const Date start = Date::fromUnixTime(1'800'000'000);
    struct Row {
        double fraction;
        double seconds;
        std::int64_t completed;
        std::optional<double> rate;
        std::optional<double> remaining;
    };
    // A new rate is three quarters of the old one plus a quarter of the latest measurement. From
    // 300 to 700 bytes in one second is 400 B/s, so 0.75 * 200 + 0.25 * 400 = 250, and the 300
    // bytes left take 1.2 s. The last row measures from 700 bytes at 2.0 s, not from the skipped
    // sample: 300 B/s gives 187.5 + 75 = 262.5. With nothing left to fetch there is no remaining
    // time.
    const Row rows[] = {
        {0.1, 0.0, 100, std::nullopt, std::nullopt},
        {0.3, 1.0, 300, 200, 3.5},
        {0.7, 2.0, 700, 250, 1.2},
        {0.8, 2.4, 800, 250, 0.8},  // under half a second: the reference and the rate stay
        {1.0, 3.0, 1000, 262.5, std::nullopt},
    };
    // One estimator serves all rows, because each expected rate builds on the samples before it.
    LocalModelTransferEstimator estimator;
    for (const Row& row : rows) {
        const LocalModelTransferProgress progress = estimator.update(row.fraction, 1000, start.addingSeconds(row.seconds));
        EXPECT_EQ(progress, (LocalModelTransferProgress{row.completed, 1000, row.rate, row.remaining})) << "at " << row.seconds;
    }
}

TEST(LocalModelTransferEstimatorTests, NoGrowthMovesTheReferenceAndKeepsTheRate) {
    const Date start = Date::fromUnixTime(1'800'000'000);
    LocalModelTransferEstimator estimator;
    estimator.update(0.1, 1000, start);
    estimator.update(0.3, 1000, start.addingSeconds(1));  // 200 B/s
    // A stalled report becomes the reference, so the next growth is measured from it.
    EXPECT_EQ(estimator.update(0.3, 1000, start.addingSeconds(3)), (LocalModelTransferProgress{300, 1000, 200, 3.5}));
    // Had the reference stayed at one second, the next step would measure 200 bytes over 3 s,
    // about 67 B/s, and pull the smoothed rate down to about 167. Measured from here it is 200 B/s
    // again.
    EXPECT_EQ(estimator.lastSampleDate, start.addingSeconds(3));
    const auto progress = estimator.update(0.5, 1000, start.addingSeconds(4));  // 200 more in 1 s
    EXPECT_EQ(progress.bytesPerSecond, 200);
    // Falling back never yields a negative rate.
    EXPECT_EQ(estimator.update(0.2, 1000, start.addingSeconds(6)).bytesPerSecond, 200);
}

TEST(LocalModelTransferEstimatorTests, FractionsAreClampedAndFloored) {
    struct Case {
        double fraction;
        std::int64_t total;
        std::int64_t completed;
    };
    // NaN and infinity both count as nothing done, although 1.5 is clamped to the full total. The
    // row with the largest int64 guards the conversion: as a double that total rounds up to 2^63,
    // which no longer fits an int64, so a plain cast back would be undefined. A total of zero or
    // less gives 0 completed bytes.
    const Case cases[] = {
        {1.5, 1000, 1000},
        {-0.2, 1000, 0},
        {0.3333, 1000, 333},
        {std::numeric_limits<double>::quiet_NaN(), 1000, 0},
        {std::numeric_limits<double>::infinity(), 1000, 0},
        {1.0, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
        {0.5, 0, 0},
        {0.5, -10, 0},
    };
    for (const Case& c : cases) {
        // A new estimator for each row means the update is a first sample, with no earlier one to
        // measure a rate against. That is why rate and remaining time are absent below.
        LocalModelTransferEstimator fresh;
        const auto progress = fresh.update(c.fraction, c.total, Date::fromUnixTime(1'800'000'000));
        EXPECT_EQ(progress.completedBytes, c.completed) << c.fraction << " of " << c.total;
        // The total is handed back as given, even when it is negative; only the completed count is
        // clamped.
        EXPECT_EQ(progress.totalBytes, c.total);
        EXPECT_EQ(progress.bytesPerSecond, std::nullopt);
        EXPECT_EQ(progress.estimatedRemainingSeconds, std::nullopt);
    }
}

// Builds a model whose files differ in name and size only, so a test states just the sizes it
// wants summed.
CuratedModel modelWithSizes(const std::vector<std::int64_t>& sizes) {
    CuratedModel model{"CM-S", "org/s", "S", std::string("r")};
    for (std::size_t i = 0; i < sizes.size(); ++i) model.files.push_back({"f" + std::to_string(i), sizes[i], std::string(64, 'a')});
    return model;
}

TEST(DeclaredInstalledBytesTests, SumsTheManifestAndHoldsAtTheLargestValue) {
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::vector<std::int64_t> sizes;
        std::int64_t expected;
    };
    // The sum stops at the largest int64 instead of overflowing. One row reaches the limit
    // exactly, with largest - 1 and 1. In the last row two halves of 2^62 already pass it by one,
    // and the 5 after them must leave the held value alone.
    const Case cases[] = {
        {{}, 0},
        {{812, 2000000000}, 2000000812},
        {{largest, 1}, largest},
        {{largest - 1, 1}, largest},
        {{largest / 2 + 1, largest / 2 + 1, 5}, largest},
    };
    for (const Case& c : cases) EXPECT_EQ(LocalModelLibrary::declaredInstalledBytes(modelWithSizes(c.sizes)), c.expected);
}

// Fills in the fields that audit metadata copies. The terms links stay unset, so a test that wants
// them adds them itself.
CuratedModel catalogueModel(std::string id, std::optional<std::string> revision, std::string name) {
    CuratedModel model{id, "org/" + id, std::move(name), std::move(revision)};
    model.publisher = "Publisher";
    model.licence = "apache-2.0";
    model.commercialUse = "Allowed";
    return model;
}

TEST(LocalModelAuditMetadataTests, ResolvesTheFirstModelWithThatIdentifierAndRevision) {
    CuratedModelCatalogue catalogue;
    CuratedModel first = catalogueModel("CM-A", std::string("ra"), "First A");
    first.termsLinks = std::vector<CuratedModelTermsLink>{{"Licence", "https://example.invalid/licence"}};
    // The order matters: the unpinned entry stands before the pinned ones with the same
    // identifier, so a lookup that stopped at the first matching identifier would miss "First A".
    catalogue.models = {catalogueModel("CM-A", std::nullopt, "Unpinned A"), first, catalogueModel("CM-A", std::string("ra"), "Second A"),
                        catalogueModel("CM-B", std::string("rb"), "B")};

    struct Case {
        std::string_view id;
        std::string_view revision;
        const CuratedModelCatalogue* catalogue;
        std::optional<std::string> displayName;
    };
    const Case cases[] = {
        {"CM-A", "ra", nullptr, std::nullopt},       // no catalogue
        {"CM-Z", "ra", &catalogue, std::nullopt},     // unknown identifier
        {"CM-A", "rb", &catalogue, std::nullopt},     // another revision
        {"CM-A", "", &catalogue, std::nullopt},       // an unpinned model never matches
        {"CM-A", "ra", &catalogue, "First A"},        // listed twice: the first wins
        {"CM-B", "rb", &catalogue, "B"},
    };
    for (const Case& c : cases) {
        const auto metadata = LocalModelAuditMetadata::resolve(c.id, c.revision, c.catalogue);
        // A missing result becomes nullopt, so rows with and without a match share one comparison.
        EXPECT_EQ(metadata ? std::optional(metadata->displayName) : std::nullopt, c.displayName) << c.id << " " << c.revision;
    }

    const auto a = LocalModelAuditMetadata::resolve("CM-A", "ra", &catalogue);
    EXPECT_EQ(a, (LocalModelAuditMetadata{"CM-A", "First A", "Publisher", "org/CM-A", "ra", "apache-2.0", "Allowed",
                                          {{"Licence", "https://example.invalid/licence"}}}));
    const auto b = LocalModelAuditMetadata::resolve("CM-B", "rb", &catalogue);
    ASSERT_TRUE(b);
    // A model without terms links resolves to an empty list, so readers of the metadata need no
    // separate check for absent links.
    EXPECT_TRUE(b->termsLinks.empty());
}

}  // namespace
}  // namespace korvel
