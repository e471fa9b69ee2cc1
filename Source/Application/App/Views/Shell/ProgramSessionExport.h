#pragma once

#include <memory>

#include "Export/KORVELSessionExport.h"

namespace korvel {

// The program's Session export: the standard storage, and PDF pages through Qt.
std::shared_ptr<KORVELSessionExportService> programSessionExportService();

}  // namespace korvel
