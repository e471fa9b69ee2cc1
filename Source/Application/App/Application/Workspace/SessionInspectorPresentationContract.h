#pragma once

#include <set>

#include "KORVELCore/Foundation/UUID.h"

namespace korvel {

// The Session inspector's expandable sections and the value that says what it shows.
namespace SessionInspectorPresentationContract {

enum class Section { selectedRequest, contextSent, performanceAndMemory, generationLifecycle };

struct Selection {
    UUID turnID;
    bool collapsesSessionMetadata = false;
    std::set<Section> expandedSections;  // compared by membership

    friend bool operator==(const Selection&, const Selection&) = default;
};

}  // namespace SessionInspectorPresentationContract

}  // namespace korvel
