#pragma once

#include <QUrl>
#include <QWidget>

#include <functional>

#include "Application/LocalModelsPresentation/ModelDetailsPresentation.h"

class QVBoxLayout;

namespace korvel {

// One model's details block in the details sheet ("model-" + id): header with icon tile, name,
// publisher, attribution, repository and status badge; the recommendation; the identity grid;
// the "Download qualification", "Capacity and storage" and "Licence and usage information"
// groups; the consents and the action area, all drawn from a ModelDetailsContent. `display`
// rebuilds the widgets when the content changed and gives focus back to the control of the same
// object name. The block decides nothing: each control reports its call, each check box its new
// value, each link its address. Catalogue texts are plain. Main thread only.
class ModelDetailsBlock final : public QWidget {
    Q_OBJECT

public:
    struct Actions {
        std::function<void(ModelDetailsCall)> call;
        std::function<void(bool terms, bool value)> setConsent;
        std::function<void(const QUrl&)> openURL;
    };

    ModelDetailsBlock(const std::string& modelID, Actions actions, QWidget* parent = nullptr);

    void display(const ModelDetailsContent& content);
    const ModelDetailsContent& content() const { return content_; }
    // How many times the widgets were rebuilt.
    int buildCount() const { return builds_; }

private:
    void rebuild();
    QWidget* makeHeader(QWidget* parent);
    QWidget* makeAction(const ModelDetailsAction& action, QWidget* parent);

    Actions actions_;
    ModelDetailsContent content_;
    bool shown_ = false;
    int builds_ = 0;
    QVBoxLayout* layout_ = nullptr;
    QWidget* body_ = nullptr;
};

}  // namespace korvel
