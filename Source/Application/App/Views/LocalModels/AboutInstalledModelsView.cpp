#include "Views/LocalModels/AboutInstalledModelsView.h"

#include <QPushButton>
#include <QVBoxLayout>

#include "LocalModels/LocalModelLibrary.h"
#include "Views/Legal/KORVELLegalWindowHeader.h"
#include "Views/Shell/StyledLabel.h"

namespace korvel {

AboutInstalledModelsView::AboutInstalledModelsView(LocalModelLibrary& library, std::function<void()> close, QWidget* parent)
    : QWidget(parent) {
    setObjectName("about-installed-models");
    setMinimumSize(minimumWidth, minimumHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    done_ = addLegalWindowHeader(*layout, tr("About Installed Models"), std::move(close));

    auto* body = new QVBoxLayout;
    body->setContentsMargins(20, 20, 20, 20);
    body->setSpacing(8);
    const auto models = library.installedModels();
    if (!library.catalogue()) {
        body->addWidget(new StyledLabel(tr("The validated model catalogue is unavailable."), KORVELTextStyle::body, std::nullopt,
                                        StyledLabel::Tone::secondary));
    } else if (models.empty()) {
        body->addWidget(new StyledLabel(tr("No curated model revision is installed."), KORVELTextStyle::body, std::nullopt,
                                        StyledLabel::Tone::secondary));
    }
    for (const CuratedModel& model : models) {
        auto* name = new StyledLabel(QString::fromStdString(model.displayName), KORVELTextStyle::headline);
        name->setObjectName("about-installed-model-" + QString::fromStdString(model.id));
        body->addWidget(name);
        auto* facts = new StyledLabel(QString::fromStdString(model.publisher + " · " + model.licence), KORVELTextStyle::callout,
                                      std::nullopt, StyledLabel::Tone::secondary);
        facts->setWordWrap(true);
        body->addWidget(facts);
    }
    body->addStretch(1);
    layout->addLayout(body, 1);
}

}  // namespace korvel
