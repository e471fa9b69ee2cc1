/*
 * Installs a small fake model in a temporary root, then asks for its removal and checks the result
 * together with what is left on disk. A removal goes ahead only when the model's id names a real
 * folder directly under the root and the record stored there agrees with the catalogue model. A
 * refusal arrives as an error with a case and must leave the files alone. A failure during
 * deletion arrives as the original exception, with the remaining files back in place. No outcome
 * may leave a folder starting with .removal- behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>

#include "Catalogue/CuratedModelFixtures.h"
#include "KORVELCore/Stores/ManagedModelLifecycle.h"
#include "KORVELTestSupport/TemporaryFolder.h"

using namespace korvel;
using korvel::test::TemporaryFolder;

namespace {

using E = ManagedModelLifecycleError;

CuratedModel modelToRemove() { return test::installableModel("CM-GENERAL-1"); }

// The model must have a revision, because the optional is dereferenced without a check.
ManagedModelInstallationRecord recordFor(const CuratedModel& model) {
    return {1, model.id, model.repository, *model.revision, "2026-01-02T03:04:05Z"};
}

// Just enough for an installation: the record that gets verified and one weights file whose
// content shows whether anything was touched.
void install(const std::filesystem::path& folder, const ManagedModelInstallationRecord& record) {
    test::writeFile(folder / "KORVELInstallation.json", installationRecordFileText(record));
    test::writeFile(folder / "model.safetensors", "weights");
}

// An empty result means the removal went through. Errors of other types are not caught here, so
// they fail the calling test instead of passing for a refusal.
std::optional<E::Case> failureOf(const CuratedModel& model, const std::filesystem::path& root,
                                 FileManager& files = FileManager::defaultManager()) {
    try {
        ManagedModelLifecycle::removeManagedInstallation(model, root, files);
    } catch (const E& error) {
        return error.kind();
    }
    return std::nullopt;
}

// Looks at the root's direct children only, where a leftover staging folder would be.
bool hasStagingFolder(const std::filesystem::path& root) {
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        if (entry.path().filename().string().starts_with(".removal-")) return true;
    }
    return false;
}

// Stands in for a disk that fails halfway: one file is really deleted before the error, so the
// caller has to deal with a folder that is no longer complete.
class FailingRemoval final : public FileManager {
public:
    void removeItem(const std::filesystem::path& path) override {
        std::filesystem::remove(path / "model.safetensors");  // part of the work done, then a failure
        throw std::filesystem::filesystem_error("remove", path, std::make_error_code(std::errc::io_error));
    }
};

}  // namespace

TEST(ManagedModelLifecycle, RemovesAVerifiedInstallation) {
    TemporaryFolder root;
    const auto model = modelToRemove();
    auto record = recordFor(model);
    record.installedAtUTC = "1999-01-01T00:00:00Z";  // not compared
    install(root / model.id, record);
    // The root is spelled with an extra "./" at the end to show that such a path is accepted. The
    // returned 2,000,000,812 bytes cannot have been measured on disk, where the weights file holds
    // seven; they come from the sizes listed in the model.
    EXPECT_EQ(ManagedModelLifecycle::removeManagedInstallation(model, root.path() / "." / ""), 812 + 2000000000);
    EXPECT_FALSE(std::filesystem::exists(root / model.id));
    EXPECT_FALSE(hasStagingFolder(root.path()));
}

TEST(ManagedModelLifecycle, RefusalsLeaveTheInstallationAlone) {
    using Setup = std::function<void(CuratedModel&, const std::filesystem::path& root)>;
    // setup runs after the installation is in place and may change the model, the files or both.
    // expected has the type failureOf returns, so the two compare directly.
    struct Case { const char* name; Setup setup; std::optional<E::Case> expected; };
    const Case cases[] = {
        {"slash in id", [](CuratedModel& m, auto&) { m.id = "CM-GENERAL-1/../x"; }, E::Case::unsafeManagedPath},
        {"dot-dot id", [](CuratedModel& m, auto&) { m.id = ".."; }, E::Case::unsafeManagedPath},
        {"dot id", [](CuratedModel& m, auto&) { m.id = "."; }, E::Case::unsafeManagedPath},
        {"empty id", [](CuratedModel& m, auto&) { m.id = ""; }, E::Case::unsafeManagedPath},
        {"no revision", [](CuratedModel& m, auto&) { m.revision.reset(); }, E::Case::unsafeManagedPath},
        {"no folder", [](CuratedModel& m, auto&) { m.id = "CM-ABSENT"; }, E::Case::installationRecordMissing},
        {"file in place of the folder",
         [](CuratedModel& m, auto& root) {
             // The path exists but is not a folder, which gives a different case from a path with
             // nothing there.
             m.id = "CM-FILE";
             test::writeFile(root / "CM-FILE", "x");
         },
         E::Case::unsafeManagedPath},
        {"no record",
         [](CuratedModel&, auto& root) { std::filesystem::remove(root / "CM-GENERAL-1" / "KORVELInstallation.json"); },
         E::Case::installationRecordMissing},
        {"damaged record",
         [](CuratedModel&, auto& root) { test::writeFile(root / "CM-GENERAL-1" / "KORVELInstallation.json", "{\"schemaVersion\":1"); },
         E::Case::installationRecordMissing},
        {"record without a key",
         [](CuratedModel&, auto& root) {
             JSON record = toJSON(recordFor(modelToRemove()));
             // The time of installation is not compared, yet a record without it does not decode
             // and so counts as missing.
             record.erase("installedAtUTC");
             test::writeFile(root / "CM-GENERAL-1" / "KORVELInstallation.json", record.dump());
         },
         E::Case::installationRecordMissing},
        {"other revision", [](CuratedModel& m, auto&) { m.revision = std::string(40, 'b'); }, E::Case::installationRecordMismatch},
        {"revision in other case", [](CuratedModel& m, auto&) { m.revision = std::string(40, 'A'); },
         E::Case::installationRecordMismatch},
        {"other repository", [](CuratedModel& m, auto&) { m.repository = "other/repo"; }, E::Case::installationRecordMismatch},
        {"schema 2",
         [](CuratedModel&, auto& root) {
             auto record = recordFor(modelToRemove());
             // The record decodes without trouble, so an unknown schema version is reported as a
             // mismatch and not as missing.
             record.schemaVersion = 2;
             test::writeFile(root / "CM-GENERAL-1" / "KORVELInstallation.json", installationRecordFileText(record));
         },
         E::Case::installationRecordMismatch},
        {"size sum overflows",
         [](CuratedModel& m, auto&) { m.files[1].sizeBytes = std::numeric_limits<std::int64_t>::max(); },
         E::Case::installationRecordMismatch},
    };
    // For the overflow case, one size is the largest 64-bit value, so adding any other positive
    // size would pass the range. That is refused before any file is removed.
    for (const auto& c : cases) {
        TemporaryFolder root;
        auto model = modelToRemove();
        // Comes before setup because recordFor needs the revision that one of the cases takes
        // away.
        install(root / model.id, recordFor(model));
        c.setup(model, root.path());
        EXPECT_EQ(failureOf(model, root.path()), c.expected) << c.name;
        // The folder name is written out because setup may have changed model.id; this checks the
        // installation made above, whatever id the removal was asked for.
        EXPECT_EQ(test::readFile(root / "CM-GENERAL-1" / "model.safetensors"), "weights") << c.name;
        EXPECT_FALSE(hasStagingFolder(root.path())) << c.name;
    }
}

TEST(ManagedModelLifecycle, SymbolicLinkIsRefusedAndLeftAsItWas) {
    TemporaryFolder root;
    TemporaryFolder elsewhere;
    const auto model = modelToRemove();
    // The target carries a matching record, so the link itself is the only reason left for a
    // refusal.
    install(elsewhere / "target", recordFor(model));
    std::filesystem::create_directory_symlink(elsewhere / "target", root / model.id);

    try {
        ManagedModelLifecycle::removeManagedInstallation(model, root.path());
        // Marks the test as failed but lets it run on, so the checks below still show what
        // happened to the link and its target.
        ADD_FAILURE() << "removed through a link";
    } catch (const E& error) {
        EXPECT_EQ(error.description(), "KORVEL refused to remove an unsafe or redirected model path.");
    }
    EXPECT_TRUE(std::filesystem::is_symlink(root / model.id));
    // Both ends are checked: the link still points where it did, and the folder behind it still
    // has its weights.
    EXPECT_EQ(std::filesystem::read_symlink(root / model.id), elsewhere / "target");
    EXPECT_EQ(test::readFile(elsewhere / "target" / "model.safetensors"), "weights");
}

TEST(ManagedModelLifecycle, MessagesOfTheRefusals) {
    EXPECT_EQ(E(E::Case::installationRecordMismatch).description(),
              "The managed installation identity changed. No model files were removed.");
    EXPECT_EQ(E(E::Case::installationRecordMissing).description(),
              "KORVEL could not verify the managed installation record. No model files were removed.");
}

TEST(ManagedModelLifecycle, FailedDeletionMovesTheRestBack) {
    TemporaryFolder root;
    const auto model = modelToRemove();
    install(root / model.id, recordFor(model));
    FailingRemoval files;
    // The exception that comes out is the one thrown during deletion, not a lifecycle error, so
    // callers of a removal have two kinds to handle.
    EXPECT_THROW(ManagedModelLifecycle::removeManagedInstallation(model, root.path(), files),
                 std::filesystem::filesystem_error);
    // The record was not deleted before the failure, so it has to be back under the model's own
    // folder name.
    EXPECT_TRUE(std::filesystem::exists(root / model.id / "KORVELInstallation.json"));
    EXPECT_FALSE(std::filesystem::exists(root / model.id / "model.safetensors")) << "deleted files stay deleted";
    EXPECT_FALSE(hasStagingFolder(root.path()));
}

TEST(ManagedModelLifecycle, RecordFileIsSortedAndPretty) {
    const auto text = installationRecordFileText(recordFor(modelToRemove()));
    // With the two comparisons below this samples alphabetical key order; the newline shows that
    // the text is not compact.
    EXPECT_LT(text.find("\"installedAtUTC\""), text.find("\"modelID\""));
    EXPECT_LT(text.find("\"revision\""), text.find("\"schemaVersion\""));
    EXPECT_NE(text.find('\n'), std::string::npos);
    // Reading the text back gives an equal record, so the layout loses none of its fields.
    EXPECT_EQ(decodeJSONText<ManagedModelInstallationRecord>(text), recordFor(modelToRemove()));
}
