/*
 * Checks how maintenance backups get their file names, how their sizes are added up and which
 * models they include. A name is a prefix, a UTC time stamp and, when that name is taken, a
 * counter starting at 2. The destination functions only look for a free name and create nothing,
 * so the tests make files, folders and links themselves to occupy names. One test changes the
 * process-wide time zone and locale, and a guard object puts them back.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <locale>
#include <optional>
#include <string>

#include "Application/Maintenance/MaintenanceBackupNames.h"
#include "KORVELTestSupport/TemporaryFolder.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// 2025-01-02T03:04:05Z.
Date sampleNow() { return *Date::parseISO8601("2025-01-02T03:04:05Z"); }

// ASSERT_NE returns from this helper alone, not from the calling test, and keeps fclose() from
// getting a null pointer.
void touch(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
}

TEST(MaintenanceBackupNames, DataBackupsCountUpPastEveryTakenNameAFolderAndADanglingLinkIncluded) {
    test::TemporaryFolder folder;
    const fs::path first = dataBackupDestination(folder.path(), dataBackupPrefix, sampleNow());
    EXPECT_EQ(first, folder / "KORVEL-Data-Backup-20250102-030405.zip");
    touch(first);
    const fs::path second = dataBackupDestination(folder.path(), dataBackupPrefix, sampleNow());
    EXPECT_EQ(second, folder / "KORVEL-Data-Backup-20250102-030405-2.zip");
    touch(second);
    EXPECT_EQ(dataBackupDestination(folder.path(), dataBackupPrefix, sampleNow()), folder / "KORVEL-Data-Backup-20250102-030405-3.zip");

    // Anything at the plain name takes it: a folder, or a link to nothing.
    test::TemporaryFolder other;
    fs::create_directory(other / "KORVEL-Pre-Clear-Backup-20250102-030405.zip");
    EXPECT_EQ(dataBackupDestination(other.path(), preClearBackupPrefix, sampleNow()), other / "KORVEL-Pre-Clear-Backup-20250102-030405-2.zip");
    // A check that follows links would report this name as free, because the target does not
    // exist. The search has to look at the link itself.
    fs::create_symlink(other / "missing", other / "KORVEL-System-Settings-Backup-20250102-030405.zip");
    EXPECT_EQ(dataBackupDestination(other.path(), systemSettingsBackupPrefix, sampleNow()),
              other / "KORVEL-System-Settings-Backup-20250102-030405-2.zip");
    // A prefix ending in ".zip" loses it once.
    EXPECT_EQ(dataBackupDestination(other.path(), "Odd", sampleNow()), other / "Odd-20250102-030405.zip");

    // Nothing was created.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "KORVEL-Data-Backup-20250102-030405-3.zip")));
}

TEST(MaintenanceBackupNames, ClientConnectionsArchivesPutTheCounterBeforeTheExtension) {
    test::TemporaryFolder folder;
    const fs::path first = clientConnectionsBackupDestination(folder.path(), sampleNow());
    EXPECT_EQ(first, folder / "KORVEL-Client-Connections-20250102-030405.korvelclientbackup");
    touch(first);
    EXPECT_EQ(clientConnectionsBackupDestination(folder.path(), sampleNow()), folder / "KORVEL-Client-Connections-20250102-030405-2.korvelclientbackup");
}

TEST(MaintenanceBackupNames, AnLstatErrorCountsAsFreeSoTheSearchEnds) {
    // Under a regular file every lstat fails with ENOTDIR, as under an unreadable folder.
    test::TemporaryFolder folder;
    touch(folder / "plain-file");
    // If an error counted as taken, each further number would fail in the same way and the counter
    // would run on.
    EXPECT_EQ(dataBackupDestination(folder / "plain-file", dataBackupPrefix, sampleNow()),
              folder / "plain-file" / "KORVEL-Data-Backup-20250102-030405.zip");
}

// Restores the time zone and both locales when the test ends.
class ForeignClockAndDigits {
public:
    ForeignClockAndDigits() {
        // The value is copied because a later setenv() may invalidate the pointer from getenv().
        const char* zone = std::getenv("TZ");
        if (zone != nullptr) zone_ = zone;
        // A null locale only queries the current one. The returned text may be overwritten by the
        // next setlocale(), hence the copy.
        cLocale_ = std::setlocale(LC_ALL, nullptr);
    }
    ~ForeignClockAndDigits() {
        if (zone_) {
            ::setenv("TZ", zone_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
        std::setlocale(LC_ALL, cLocale_.c_str());
        std::locale::global(cppLocale_);
    }

private:
    // Empty when TZ was not set, which differs from set to an empty text and is undone with
    // unsetenv().
    std::optional<std::string> zone_;
    std::string cLocale_;
    // Default construction copies the global C++ locale of that moment, so the constructor needs
    // no line for it.
    std::locale cppLocale_;
};

TEST(MaintenanceBackupNames, TheStampIsUTCInLatinDigitsWhateverTheZoneAndLocale) {
    // Stands before the first change, so its destructor also runs when an ASSERT below leaves the
    // test early.
    const ForeignClockAndDigits restore;
    ::setenv("TZ", "Pacific/Kiritimati", 1);
    ::tzset();
    // Has to stop the test here, as std::locale throws on the next line for a name it does not
    // know.
    ASSERT_NE(std::setlocale(LC_ALL, "ar_EG.UTF-8"), nullptr) << "the ar_EG.UTF-8 locale is missing (scripts/install-deps makes it)";
    std::locale::global(std::locale("ar_EG.UTF-8"));
    // The zone is in effect: 03:04 UTC is 17:04 on the Line Islands.
    const std::time_t unix = static_cast<std::time_t>(sampleNow().unixTime());
    std::tm local{};
    ::localtime_r(&unix, &local);
    // Without this check the stamps below could pass merely because the zone never took effect.
    EXPECT_EQ(local.tm_hour, 17);

    EXPECT_EQ(backupTimestamp(sampleNow()), "20250102-030405");
    // Fractions are cut off, not rounded: 05.999 s stays 05.
    EXPECT_EQ(backupTimestamp(sampleNow().addingSeconds(0.999)), "20250102-030405");
    // Local time here is 14 hours ahead, so a stamp made from it would read 20000101-135959.
    EXPECT_EQ(backupTimestamp(*Date::parseISO8601("1999-12-31T23:59:59Z")), "19991231-235959");
    test::TemporaryFolder folder;
    EXPECT_EQ(dataBackupDestination(folder.path(), dataBackupPrefix, sampleNow()).filename(), "KORVEL-Data-Backup-20250102-030405.zip");
}

TEST(MaintenanceBackupNames, TotalsSaturateAtTheLargestValue) {
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    constexpr std::uint64_t half = std::uint64_t{1} << 63;
    EXPECT_EQ(totalMaintenanceBytes({}), 0u);
    EXPECT_EQ(totalMaintenanceBytes({3, 4}), 7u);
    EXPECT_EQ(totalMaintenanceBytes({top, 1}), top);
    // Plain addition would wrap: the halves sum to 2^64, which becomes 0, and the result would be
    // 7. The total must also stay at the top once it is reached.
    EXPECT_EQ(totalMaintenanceBytes({half, half, 7}), top);
}

TEST(MaintenanceBackupNames, SelectedModelsKeepTheLibraryOrderAndIgnoreStaleExclusions) {
    std::vector<CuratedModel> installed(3);
    installed[0].id = "c";
    installed[1].id = "a";
    installed[2].id = "b";
    std::vector<std::string> ids;
    for (const CuratedModel& model : selectedBackupModels(installed, {"a", "gone"})) ids.push_back(model.id);
    // The installed order is c, a, b on purpose: sorting by id would give b, c instead.
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "b"}));
    EXPECT_TRUE(selectedBackupModels(installed, {"a", "b", "c"}).empty());
}

}  // namespace
}  // namespace korvel
