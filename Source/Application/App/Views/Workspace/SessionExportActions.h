#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "Export/KORVELSessionExport.h"

namespace korvel {

class Executor;

// What a window gives its Session views for the inspector's "Export": the options panel's answer
// (none: cancelled), the service of one export, and the file manager's reveal. Without the first
// two the view's export stays unavailable. The export is written on `executor` (the
// application's background pool when null).
struct SessionExportActions {
    std::function<std::optional<KORVELSessionExportRequest>()> chooseOptions;
    std::function<std::shared_ptr<const KORVELSessionExportService>()> service;
    std::function<void(const std::filesystem::path& folder)> revealInFileManager;
    Executor* executor = nullptr;
};

}  // namespace korvel
