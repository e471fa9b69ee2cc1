#include "Views/Legal/KORVELLegalWindowHeader.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "Views/Shell/StyledLabel.h"

namespace korvel {

QPushButton* addLegalWindowHeader(QVBoxLayout& layout, const QString& title, std::function<void()> close) {
    auto* header = new QHBoxLayout;
    header->setContentsMargins(14, 14, 14, 14);
    auto* heading = new StyledLabel(title, KORVELTextStyle::title2, KORVELFontWeight::semibold);
    heading->setObjectName("legal-window-title");
    header->addWidget(heading);
    header->addStretch(1);
    auto* done = new QPushButton(QObject::tr("Done"));
    done->setObjectName("legal-window-done");
    done->setDefault(true);
    done->setAutoDefault(true);
    QObject::connect(done, &QPushButton::clicked, done, [close = std::move(close)] {
        if (close) close();
    });
    header->addWidget(done);
    layout.addLayout(header);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    layout.addWidget(divider);
    return done;
}

}  // namespace korvel
