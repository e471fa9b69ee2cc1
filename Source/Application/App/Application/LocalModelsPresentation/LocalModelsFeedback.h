#pragma once

// The two presentations every library action can raise in the Local models views, as alerts:
// the library's error message and the confirmation before a managed model is deleted. Which
// presentation shows them is LocalModelsPaneState::ownsFeedback. Pure; any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "Application/KORVELAlert.h"
#include "KORVELCore/Catalogue/CuratedModel.h"

namespace korvel::LocalModelsFeedback {

inline constexpr std::string_view errorTitle = "Model Installation";
inline constexpr std::string_view removalTitle = "Delete managed model?";

// "Model Installation" with the message and "OK".
KORVELAlert errorAlert(const std::string& message);

// "Delete managed model?" with "Cancel" first, so that Return and Escape both keep the files,
// then "Delete " + the model's declared size.
KORVELAlert removalConfirmation(const CuratedModel& model, std::string_view locale);
inline constexpr std::size_t removalCancelButton = 0;
inline constexpr std::size_t removalDeleteButton = 1;

// "Delete 4 GB": the declared installed bytes in the 1,024-based byte style.
std::string removalButtonTitle(const CuratedModel& model, std::string_view locale);

}  // namespace korvel::LocalModelsFeedback
