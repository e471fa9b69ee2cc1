/*
 * Pins the wording of the backup and maintenance errors, the clean-up of text for use in
 * filenames, and the rules for a backup set manifest. The tests are tables: each row pairs an
 * input with its expected text, and one loop runs the rows, so a failing row does not stop those
 * after it. No files are touched and no state passes between tests. Because the error texts are
 * compared in full, a change of wording in the error types must be matched here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Application/Workspace/BackupFilenameComponent.h"
#include "Backup/KORVELBackupSetManifest.h"
#include "Backup/KORVELMaintenanceProgress.h"
#include "Foundation/KORVELBackupError.h"
#include "Foundation/KORVELMaintenanceError.h"

namespace korvel {
namespace {

TEST(KORVELBackupRecordsTests, ErrorTextsComposeTheirValues) {
    struct Case {
        std::string actual;
        std::string expected;
    };
    // Byte sizes print in decimal units, so 1'500'000 becomes 1.5 MB and 2'150'000'000 becomes
    // 2.15 GB. ~0ULL is about 18.4 EB but must print as 9.22 EB, the largest signed 64-bit value,
    // so bigger sizes are capped before formatting. forBackup() swaps the closing sentence about
    // restored data for one about writing; the integrity text has no such sentence and reads the
    // same either way.
    const std::vector<Case> cases = {
        {KORVELBackupError::limitExceeded("Byte count").description(),
         "The backup exceeds the permitted byte count limit. Existing application data has not been restored."},
        {KORVELBackupError::limitExceeded("Byte count").forBackup().description(),
         "The backup exceeds the permitted byte count limit. No backup was written."},
        {KORVELBackupError::integrityFailure("x.zip").forBackup().description(), "Backup integrity verification failed for x.zip."},
        {KORVELBackupError::insufficientModelRestoreSpace(3'000'000'000ULL, 1'500'000ULL).description(),
         "The selected models need 3 GB on the model installation volume. The system estimates 1.5 MB available there."},
        {KORVELBackupError::insufficientBackupSpace(2'150'000'000ULL, ~0ULL).description(),
         "The backup needs 2.15 GB of free space, but this volume has 9.22 EB. Free space or choose a larger backup volume."},
        {KORVELBackupError::managedAttachmentPreflightFailed({"a.png is missing", "b.pdf changed"}).description(),
         "KORVEL cannot create a complete backup because managed attachment verification failed: a.png is missing; b.pdf changed"},
        {KORVELBackupError::integrityFailure("x.zip").description(), "Backup integrity verification failed for x.zip."},
        {KORVELMaintenanceError::modelInstallationUnavailable("m1").description(), "The managed installation directory for m1 is unavailable."},
        {KORVELMaintenanceError::partialFactoryReset(1, "Disk gone.").description(),
         "Factory reset stopped after removing 1 managed model installation(s). Removed models were not restored automatically. "
         "Preferences were not reset. Reason: Disk gone."},
        {KORVELMaintenanceError::partialRestore({1, 2, 3, 12345}, "r").description(),
         "Restore stopped after writing 1 notebook(s), 2 folder(s), 3 Session(s), and 12345 attachment file(s). Already written "
         "records were not rolled back. Reason: r"},
        {KORVELMaintenanceError::partialClear({4, 3, 2, 1}, "R").description(),
         "Clearing stopped after deleting 4 Session(s), 3 folder(s), and 2 notebook(s), and unassigning 1 remaining Session(s). "
         "Completed changes were not rolled back. Reason: R"},
        {std::string(rawValue(KORVELMaintenanceOperation::settingsRestore)), "System Settings restore"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
    // Text that matches no raw value must give an empty optional rather than fall back to some
    // operation.
    EXPECT_FALSE(enumFromRaw<KORVELMaintenanceOperation>("data backup").has_value());
}

TEST(KORVELBackupRecordsTests, FilenameComponentReplacesEveryOtherCharacterOneForOne) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    // Letters and digits of other scripts are kept, as are dots, hyphens and underscores.
    // Replacement works on whole user-perceived characters: "e" with a combining accent stays as
    // it is, while an emoji built from two code points turns into one underscore, not two.
    constexpr Case cases[] = {
        {"", ""},
        {"a/b c", "a_b_c"},
        {"org:model v2.1-x_y", "org_model_v2.1-x_y"},
        {"Ünïcødé-名前-٣", "Ünïcødé-名前-٣"},
        {"e\u0301\U0001F600", "e\u0301_"},
        {"\U0001F44D\U0001F3FD", "_"},  // a thumbs-up with a skin tone is one character
    };
    for (const auto& c : cases) EXPECT_EQ(backupFilenameComponent(c.input), c.expected) << c.input;
}

TEST(KORVELBackupRecordsTests, SetManifestValidationRefusesUnsafeOrDuplicateRecords) {
    // Builds a record that passes on its own when the name is acceptable: 10 bytes and a digest of
    // 64 lowercase hex digits. A row that uses it therefore fails only because of its name, its
    // kind or the number of records.
    const auto archive = [](std::string name, KORVELBackupSetManifest::Kind kind = KORVELBackupSetManifest::Kind::model) {
        return KORVELBackupSetManifest::Archive{std::move(name), kind, 10, std::string(64, 'a')};
    };
    const std::string invalid = "The backup manifest is invalid: The backup set contains an invalid or duplicate archive record.";
    const std::string unsupported = "The backup manifest is invalid: Unsupported backup set.";
    struct Case {
        std::vector<KORVELBackupSetManifest::Archive> archives;
        std::string expected;
    };
    // Several rows sit on both sides of a bound. A name of 251 + 4 = 255 bytes passes and 252 + 4
    // = 256 does not; 274877906944 bytes (2^38) pass and one more does not; 1000 archives pass and
    // 1001 do not. Names collide when they differ only in case or in Unicode composition. The
    // embedded NUL needs the explicit length 7, since a plain literal would end at "a". A wrong
    // number of archives or of settings archives gives the "unsupported" text, a bad record the
    // "invalid" one.
    const std::vector<Case> cases = {
        {{archive("a.zip"), archive("Settings.ZIP", KORVELBackupSetManifest::Kind::settings)}, "valid"},
        {{}, unsupported},
        {{archive("a.zip"), archive("A.ZIP")}, invalid},
        {{archive(".hidden.zip")}, invalid},
        {{archive("dir/a.zip")}, invalid},
        {{archive("a\\b.zip")}, invalid},
        {{archive("a.tar")}, invalid},
        {{archive(std::string(252, 'n') + ".zip")}, invalid},
        {{archive("s1.zip", KORVELBackupSetManifest::Kind::settings), archive("s2.zip", KORVELBackupSetManifest::Kind::settings)}, unsupported},
        {{archive("\u00E9.zip"), archive("e\u0301.zip")}, invalid},
        {{archive(std::string("a\0b.zip", 7))}, invalid},
        {{archive(std::string(251, 'n') + ".zip")}, "valid"},
        {{KORVELBackupSetManifest::Archive{"u.zip", KORVELBackupSetManifest::Kind::model, 10, std::string(64, 'A')}}, invalid},
        {{KORVELBackupSetManifest::Archive{"u.zip", KORVELBackupSetManifest::Kind::model, 10, std::string(63, 'a')}}, invalid},
        {{KORVELBackupSetManifest::Archive{"z.zip", KORVELBackupSetManifest::Kind::model, 0, std::string(64, 'a')}}, invalid},
        {{KORVELBackupSetManifest::Archive{"z.zip", KORVELBackupSetManifest::Kind::model, 274877906945ULL, std::string(64, 'a')}}, invalid},
        {{KORVELBackupSetManifest::Archive{"z.zip", KORVELBackupSetManifest::Kind::model, 274877906944ULL, std::string(64, 'a')}}, "valid"},
        {[&] {
             std::vector<KORVELBackupSetManifest::Archive> many;
             for (int i = 0; i < 1000; ++i) many.push_back(archive("m" + std::to_string(i) + ".zip"));
             return many;
         }(),
         "valid"},
        {[&] {
             std::vector<KORVELBackupSetManifest::Archive> many;
             for (int i = 0; i < 1001; ++i) many.push_back(archive("m" + std::to_string(i) + ".zip"));
             return many;
         }(),
         unsupported},
    };
    for (const auto& c : cases) {
        // Only the archives are filled in, so the remaining fields must have defaults that
        // validate; otherwise the "valid" rows would fail.
        KORVELBackupSetManifest manifest;
        manifest.archives = c.archives;
        std::string outcome = "valid";
        try {
            manifest.validate();
        } catch (const KORVELBackupError& error) {
            outcome = error.description();
        }
        // Rows have no names, so the message identifies one by its last filename and its record
        // count. The empty set needs its own label because back() on an empty vector is undefined.
        EXPECT_EQ(outcome, c.expected) << (c.archives.empty() ? "none" : c.archives.back().filename) << " of " << c.archives.size();
    }
    // The archive record here is acceptable, which leaves the format string as the only reason to
    // refuse the manifest.
    KORVELBackupSetManifest foreign;
    foreign.format = "OTHER";
    foreign.archives = {archive("a.zip")};
    EXPECT_THROW(foreign.validate(), KORVELBackupError);
}

}  // namespace
}  // namespace korvel
