#pragma once

#include <QWidget>

#include <optional>

#include "Providers/ProviderCapabilities.h"
#include "Providers/ProviderConnection.h"

class QToolButton;

namespace korvel {

// The collapsible "Capability metadata" block of one model ("client-capability-summary"): the
// texts of ProviderCapabilitySummaryText as plain, selectable captions, each feature row with its
// source as tool tip. It only shows a stored record; it starts collapsed. Main thread only.
class ProviderCapabilitySummary final : public QWidget {
public:
    ProviderCapabilitySummary(const std::optional<ProviderCapabilities>& capabilities, const ProviderConnection& connection,
                              QWidget* parent = nullptr);

    QToolButton* disclosure() const { return disclosure_; }
    QWidget* content() const { return content_; }

private:
    QToolButton* disclosure_ = nullptr;
    QWidget* content_ = nullptr;
};

}  // namespace korvel
