#pragma once

#include <QWidget>

#include "Application/LocalModelsPresentation/ModelStatusPresentation.h"

class QVBoxLayout;

namespace korvel {

// The content of a model's "Capacity and storage" group: the labelled figures, the capacity line
// ("envelope-fit-<id>" or "envelope-insufficient-<id>") with its icon and colour, and the notes,
// 9 points apart. `display` rebuilds it only when the evidence changed. Main thread only.
class ModelCapacityEvidenceView final : public QWidget {
    Q_OBJECT

public:
    explicit ModelCapacityEvidenceView(QWidget* parent = nullptr);

    void display(const ModelCapacityEvidence& evidence);
    const ModelCapacityEvidence& evidence() const { return evidence_; }

private:
    ModelCapacityEvidence evidence_;
    QVBoxLayout* column_ = nullptr;
    bool shown_ = false;
};

}  // namespace korvel
