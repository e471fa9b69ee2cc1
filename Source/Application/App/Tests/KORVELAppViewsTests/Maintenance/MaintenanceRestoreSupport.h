#pragma once

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <map>
#include <string>

#include "Foundation/KORVELBackupError.h"
#include "Maintenance/MaintenanceBackupFixture.h"
#include "Support/Artifacts.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Maintenance/MaintenancePage.h"
#include "Views/Shell/AlertPresenter.h"

namespace korvel::test {

// What the restore tests share: a folder's files by relative path with their bytes.
using Files = std::map<std::string, std::string>;

inline Files contentsOf(const fs::path& folder) {
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files[entry.path().lexically_relative(folder).generic_string()] = readFile(entry.path());
    }
    return files;
}

}  // namespace korvel::test
