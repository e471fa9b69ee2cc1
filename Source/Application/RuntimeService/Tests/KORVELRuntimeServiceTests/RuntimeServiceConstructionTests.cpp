/*
 * Checks what a RuntimeService holds straight after construction, before it is sent a command,
 * together with the service's error texts and its registry of reasoning requests. A catalogue
 * reaches the service by one of two routes: passed in the options or, when that option is empty,
 * read from the resource folder that an environment variable names. Tests of the second route set
 * up the folder and the log capture before the service, because the constructor does both the
 * reading and the logging. With a missing or invalid catalogue the service still constructs, but
 * approves nothing and logs one fault.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "KORVELCore/Catalogue/CuratedModelCatalogue.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/ApplicationResources.h"
#include "KORVELRuntimeService/RuntimeService.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "ServiceTestSupport.h"

namespace korvel::runtime::test {
namespace {

using korvel::test::TemporaryFolder;
using korvel::test::writeFile;

// An empty catalogue makes the service look the file up in the resources. The options keep a bare
// pointer to the executor, so the caller declares the executor before the service and it outlives
// the service.
RuntimeServiceOptions optionsOn(TestExecutor& executor, std::optional<CuratedModelCatalogue> catalogue) {
    RuntimeServiceOptions options;
    options.machineMemoryBytes = 64 * GiB;
    options.catalogue = std::move(catalogue);
    options.executor = &executor;
    options.loaders = MLXModelLoaders{};
    return options;
}

// Points the resource lookup at a folder of the test's own while it lives.
class ResourceFolder final {
public:
    // The folder member is built before this body runs, so its path exists when the variable is
    // set. The variable belongs to the whole process, so two of these objects must not be alive at
    // once.
    ResourceFolder() { ::setenv(std::string(ApplicationResources::environmentOverride).c_str(), folder_.path().c_str(), 1); }
    // This body runs before the folder member is destroyed, so the lookup never points at a folder
    // that is already gone.
    ~ResourceFolder() { ::unsetenv(std::string(ApplicationResources::environmentOverride).c_str()); }
    void writeCatalogue(std::string_view bytes) const { writeFile(folder_ / "PublicCuratedModels.json", bytes); }

private:
    TemporaryFolder folder_;
};

TEST(RuntimeServiceConstruction, DerivesAllowancesContractsAndEnvelopesFromTheRegistry) {
    CuratedModel measured = catalogueModel("CM-MEASURED-1", 5 * GiB);
    // 3221225472 is 3 GiB, chosen to differ from the 2 GiB (2147483648) expected for the other
    // model, whose allowance this test leaves alone.
    measured.runtimeProfile->transientRequestAllowanceBytes = 3221225472ULL;
    measured.reasoningOutputContract =
        KORVELReasoningOutputContract{1, KORVELReasoningOutputFormat::taggedText, "<think>", "</think>", std::nullopt};
    CuratedModel plain = catalogueModel("CM-PLAIN-1", 2 * GiB, true);
    plain.role = CuratedModel::Role::protectedFallback;

    TestExecutor executor;
    RuntimeService service(optionsOn(executor, catalogueOf({measured, plain})));

    EXPECT_EQ(service.transientAllowancesByModelID(),
              (RuntimeService::AllowanceMap{{"CM-MEASURED-1", 3221225472ULL}, {"CM-PLAIN-1", 2147483648ULL}}));
    // A model without a contract gets no entry at all, so a lookup by its ID finds nothing.
    ASSERT_EQ(service.reasoningContractsByModelID().size(), 1u);
    EXPECT_EQ(service.reasoningContractsByModelID().at("CM-MEASURED-1"), *measured.reasoningOutputContract);
    ASSERT_EQ(service.approvedEnvelopes().size(), 2u);
    EXPECT_EQ(service.approvedEnvelopes().at("CM-PLAIN-1"),
              (LocalMemoryEnvelope{"CM-PLAIN-1", revisionA, 2 * GiB, "KORVEL-BENCH-1", true}));
    EXPECT_EQ(service.engine().approvedModels().size(), 2u);

    const auto snapshot = service.memoryManager().snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->pressure, LocalMemoryPressure::normal);
    // The configured maximum is 4 GiB although the machine has 64 GiB: the default does not grow
    // to the size of this machine.
    EXPECT_EQ(service.memoryManager().detailedSnapshot()->configuredMaxBytes, 4 * GiB);
    EXPECT_EQ(service.memoryManager().detailedSnapshot()->machineMemoryBytes, 64 * GiB);
}

// A machine whose memory could not be read counts as having none: every load is refused.
TEST(RuntimeServiceConstruction, UnknownMachineMemoryRefusesEveryLoad) {
    TestExecutor executor;
    RuntimeServiceOptions options = optionsOn(executor, catalogueOf({catalogueModel("CM-SMALL-1", GiB)}));
    options.machineMemoryBytes = 0;
    RuntimeService service(std::move(options));
    const LocalMemoryEnvelope& envelope = service.approvedEnvelopes().at("CM-SMALL-1");
    // The ledger is asked directly, without a load command, so a refusal here can come from
    // neither the engine nor the model files. A refused reservation is recognised by its missing
    // ID.
    const LocalMemoryAdmissionRecord record = service.memoryManager().reserveLoad("CM-SMALL-1", revisionA, envelope);
    EXPECT_FALSE(record.reservationID);
    const auto snapshot = service.memoryManager().snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->committedBytes, 0u);
}

TEST(RuntimeServiceConstruction, AMissingCatalogueLogsOneFaultAndApprovesNothing) {
    ResourceFolder resources;
    LogLines log("RuntimeRegistry");
    TestExecutor executor;
    // No catalogue was written to the folder, so the lookup reaches an existing but empty place.
    RuntimeService service(optionsOn(executor, std::nullopt));

    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, Logger::Level::fault);
    EXPECT_EQ(log.lines()[0].message, "CuratedModels.json is missing; model loading is disabled.");
    EXPECT_TRUE(service.approvedEnvelopes().empty());
    EXPECT_TRUE(service.transientAllowancesByModelID().empty());
    EXPECT_TRUE(service.reasoningContractsByModelID().empty());
    EXPECT_TRUE(service.engine().approvedModels().empty());
}

TEST(RuntimeServiceConstruction, AnInvalidCatalogueLogsItsErrorsDescription) {
    // The four texts fail at different depths: not JSON at all, JSON without its models, a
    // complete catalogue with schema version 2, and a model without its runtime profile.
    auto unsupportedSchema = catalogueOf({catalogueModel("CM-ONE-1")});
    unsupportedSchema.schemaVersion = 2;
    auto noProfile = catalogueOf({catalogueModel("CM-ONE-1")});
    noProfile.models[0].runtimeProfile.reset();
    const std::string texts[] = {"not json", "{\"schemaVersion\": 1}", toJSON(unsupportedSchema).dump(),
                                 toJSON(noProfile).dump()};
    for (const std::string& text : texts) {
        std::string expected;
        // The expected text comes from running the decoder and the registry on the same input, so
        // the test follows changes of wording. FAIL guards the fixture: a text that built a
        // registry would leave nothing to compare.
        try {
            RuntimeModelRegistry registry(CuratedModelCatalogueLoader::decode(text));
            FAIL() << "the fixture builds a registry: " << text;
        } catch (const Error& error) {
            expected = error.description();
        }

        ResourceFolder resources;
        resources.writeCatalogue(text);
        LogLines log("RuntimeRegistry");
        TestExecutor executor;
        RuntimeService service(optionsOn(executor, std::nullopt));
        ASSERT_EQ(log.lines().size(), 1u) << text;
        EXPECT_EQ(log.lines()[0].level, Logger::Level::fault);
        EXPECT_EQ(log.lines()[0].message, "CuratedModels.json is invalid; model loading is disabled: " + expected);
        EXPECT_TRUE(service.approvedEnvelopes().empty()) << text;
        EXPECT_TRUE(service.engine().approvedModels().empty()) << text;
    }
}

TEST(RuntimeServiceConstruction, TheShippedCatalogueIsReadFromTheResources) {
    ResourceFolder resources;
    // Writing the catalogue out as JSON and letting the service read it back covers the encoder's
    // and the decoder's agreement as well as the lookup.
    resources.writeCatalogue(toJSON(catalogueOf({catalogueModel("CM-SHIPPED-1")})).dump());
    LogLines log("RuntimeRegistry");
    TestExecutor executor;
    RuntimeService service(optionsOn(executor, std::nullopt));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(service.approvedEnvelopes().count("CM-SHIPPED-1"), 1u);
}

TEST(RuntimeServiceError, TextsNameTheAdmissionFigures) {
    LocalMemoryAdmissionRecord record;
    record.reasonCode = LocalMemoryReasonCode::insufficientEffectiveBudget;
    // The figures are 8 GiB required and 1 GiB available, printed as plain byte counts without
    // units being converted.
    record.requiredBytes = 8589934592ULL;
    record.availableBytes = 1073741824ULL;
    EXPECT_EQ(RuntimeServiceError::memoryAdmission(record).description(),
              "Local memory admission blocked this load (insufficientEffectiveBudget); required 8589934592 bytes, "
              "available 1073741824 bytes.");
    record.reasonCode = LocalMemoryReasonCode::hostMemoryUnavailable;
    // An absent requirement and a zero are told apart: the first prints as "unknown", the second
    // as "0".
    record.requiredBytes.reset();
    record.availableBytes = 0;
    EXPECT_EQ(RuntimeServiceError::memoryAdmission(record).description(),
              "Local memory admission blocked this load (hostMemoryUnavailable); required unknown bytes, available 0 "
              "bytes.");
    EXPECT_EQ(RuntimeServiceError::memoryCommitFailed().description(),
              "Local memory admission could not commit the load reservation.");
    EXPECT_EQ(RuntimeServiceError::fallbackConfigurationRejected().description(),
              "The protected fallback identity or memory envelope could not be configured safely.");
}

TEST(RuntimeReasoningRequestRegistry, StoresReplacesTakesAndRemoves) {
    RuntimeReasoningRequestRegistry registry;
    const UUID first = UUID::random();
    const RuntimeReasoningRequest off{};
    const RuntimeReasoningRequest on{true, 1, true};
    registry.store(first, off);
    // A second store under the same ID replaces the first, so the entry read back is the later
    // one.
    registry.store(first, on);
    EXPECT_EQ(registry.entry(first), on);
    // Removing an ID that was never stored leaves the other entries alone. The take that follows
    // returns the entry and erases it, which is why the second take finds nothing.
    registry.remove(UUID::random());
    EXPECT_EQ(registry.take(first), on);
    EXPECT_EQ(registry.take(first), std::nullopt);
    registry.store(first, off);
    registry.remove(first);
    EXPECT_EQ(registry.entry(first), std::nullopt);
}

}  // namespace
}  // namespace korvel::runtime::test
