#include "Views/LocalModels/ModelDetailsBlock.h"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/LocalModels/LocalModelStatusBadge.h"
#include "Views/LocalModels/LocalModelsTone.h"
#include "Views/LocalModels/ModelCapacityEvidenceView.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"
#include "Views/Shell/WrappingCheckBox.h"

namespace korvel {

namespace {

StyledLabel* text(const std::string& value, KORVELTextStyle style, std::optional<KORVELFontWeight> weight, StyledLabel::Tone tone,
                  QWidget* parent) {
    auto* label = new StyledLabel(qt(value), style, weight, tone, parent);
    label->setWordWrap(true);
    return label;
}

KORVELTextStyle styleOf(ModelDetailsTextStyle style) {
    switch (style) {
        case ModelDetailsTextStyle::body: return KORVELTextStyle::body;
        case ModelDetailsTextStyle::callout: return KORVELTextStyle::callout;
        case ModelDetailsTextStyle::caption: return KORVELTextStyle::caption;
    }
    return KORVELTextStyle::callout;
}

// An icon and a text in a tone, one row.
QWidget* toneLabel(const ModelDetailsLabel& label, QWidget* parent, std::optional<KORVELFontWeight> weight = std::nullopt) {
    auto* row = new QWidget(parent);
    if (!label.identifier.empty()) row->setObjectName(qt(label.identifier));
    row->setAccessibleName(qt(label.text));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    const QColor colour = localModelsToneColour(label.tone, *parent);
    auto* icon = new QLabel(row);
    if (!label.symbol.empty()) SymbolIcon::assign(*icon, label.symbol, 16, colour);
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* words = text(label.text, styleOf(label.style), weight, StyledLabel::Tone::primary, row);
    words->setObjectName("details-label-text");
    words->setStyleSheet(QStringLiteral("color: %1").arg(colour.name(QColor::HexArgb)));
    layout->addWidget(words, 1);
    return row;
}

// A plain rounded tile or panel filled with the accent at a given opacity.
class TintedBox final : public QWidget {
public:
    TintedBox(double opacity, QWidget* parent) : QWidget(parent), opacity_(opacity) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QColor fill = KORVELThemedRoot::themeFor(this).accent;
        fill.setAlphaF(opacity_);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()), 10, 10);
    }

private:
    double opacity_;
};

QGroupBox* group(const QString& title, QWidget* parent, QVBoxLayout*& column, int spacing) {
    auto* box = new QGroupBox(title, parent);
    column = new QVBoxLayout(box);
    column->setSpacing(spacing);
    return box;
}

}  // namespace

ModelDetailsBlock::ModelDetailsBlock(const std::string& modelID, Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), layout_(new QVBoxLayout(this)) {
    setObjectName(qt("model-" + modelID));
    layout_->setContentsMargins(0, 8, 0, 8);
    layout_->setSpacing(0);
}

void ModelDetailsBlock::display(const ModelDetailsContent& content) {
    if (shown_ && content == content_) return;
    shown_ = true;
    content_ = content;
    rebuild();
}

void ModelDetailsBlock::rebuild() {
    ++builds_;
    QString focused;
    if (QWidget* focus = QApplication::focusWidget(); focus != nullptr && body_ != nullptr && body_->isAncestorOf(focus)) {
        focused = focus->objectName();
    }
    if (body_ != nullptr) {
        // Later: a control may be rebuilt from inside its own signal.
        body_->hide();
        layout_->removeWidget(body_);
        body_->deleteLater();
    }
    body_ = new QWidget(this);
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(makeHeader(body_));

    if (content_.recommendation) {
        auto* box = new TintedBox(0.07, body_);
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(12, 12, 12, 12);
        auto* icon = new QLabel(box);
        SymbolIcon::assign(*icon, "sparkles", 16, KORVELThemedRoot::themeFor(this).accent);
        row->addWidget(icon, 0, Qt::AlignTop);
        auto* words = text(*content_.recommendation, KORVELTextStyle::body, KORVELFontWeight::medium, StyledLabel::Tone::primary, box);
        words->setObjectName("model-recommendation");
        row->addWidget(words, 1);
        column->addWidget(box);
    }

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(24);
    grid->setVerticalSpacing(10);
    int gridRow = 0;
    for (const ModelDetailsGridRow& item : content_.identity) {
        auto* title = new QWidget(body_);
        auto* titleRow = new QHBoxLayout(title);
        titleRow->setContentsMargins(0, 0, 0, 0);
        titleRow->setSpacing(6);
        auto* icon = new QLabel(title);
        SymbolIcon::assign(*icon, item.symbol, 14);
        titleRow->addWidget(icon);
        titleRow->addWidget(text(item.title, KORVELTextStyle::subheadline, KORVELFontWeight::semibold, StyledLabel::Tone::secondary, title));
        auto* value = text(item.value, KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::primary, body_);
        value->setObjectName(qt("identity-" + item.title));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(title, gridRow, 0, Qt::AlignLeft | Qt::AlignTop);
        grid->addWidget(value, gridRow, 1, Qt::AlignTop);
        ++gridRow;
    }
    grid->setColumnStretch(1, 1);
    column->addLayout(grid);

    QVBoxLayout* groupColumn = nullptr;
    auto* qualification = group(tr("Download qualification"), body_, groupColumn, 8);
    qualification->setObjectName("download-qualification");
    if (content_.revision) {
        groupColumn->addWidget(text("Immutable revision", KORVELTextStyle::callout, std::nullopt, StyledLabel::Tone::primary, qualification));
        auto* revision = text(*content_.revision, KORVELTextStyle::callout, std::nullopt, StyledLabel::Tone::primary, qualification);
        revision->setObjectName("model-revision");
        revision->setFont(KORVELThemedRoot::typographyFor(this).font(KORVELTextStyle::callout, std::nullopt, KORVELFontVariant::monospaced));
        revision->setWordWrap(true);
        revision->setTextInteractionFlags(Qt::TextSelectableByMouse);
        groupColumn->addWidget(revision);
        auto* manifest = new QHBoxLayout;
        manifest->addWidget(text("Verified manifest", KORVELTextStyle::callout, std::nullopt, StyledLabel::Tone::secondary, qualification));
        manifest->addStretch(1);
        auto* count = text(content_.verifiedManifest, KORVELTextStyle::callout, std::nullopt, StyledLabel::Tone::primary, qualification);
        count->setObjectName("verified-manifest");
        manifest->addWidget(count);
        groupColumn->addLayout(manifest);
    }
    column->addWidget(qualification);

    if (content_.capacity) {
        auto* capacity = group(tr("Capacity and storage"), body_, groupColumn, 9);
        capacity->setObjectName("capacity-and-storage");
        auto* evidence = new ModelCapacityEvidenceView(capacity);
        evidence->display(*content_.capacity);
        groupColumn->addWidget(evidence);
        column->addWidget(capacity);
    }

    auto* licence = group(tr("Licence and usage information"), body_, groupColumn, 9);
    licence->setObjectName("licence-and-usage");
    groupColumn->addWidget(text(content_.licence, KORVELTextStyle::body, KORVELFontWeight::medium, StyledLabel::Tone::primary, licence));
    groupColumn->addWidget(text(content_.commercialUse, KORVELTextStyle::callout, std::nullopt, StyledLabel::Tone::secondary, licence));
    groupColumn->addWidget(text(std::string(ModelDetailsPresentation::licenceNote), KORVELTextStyle::caption, std::nullopt,
                                StyledLabel::Tone::secondary, licence));
    auto* divider = new QFrame(licence);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    groupColumn->addWidget(divider);
    std::vector<ModelDetailsLink> links;
    if (content_.modelPage) links.push_back(*content_.modelPage);
    links.insert(links.end(), content_.termsLinks.begin(), content_.termsLinks.end());
    for (const ModelDetailsLink& link : links) {
        auto* button = new QPushButton(qt(link.title), licence);
        button->setObjectName(qt(link.identifier));
        button->setFlat(true);
        button->setAutoDefault(false);
        button->setCursor(Qt::PointingHandCursor);
        button->setToolTip(qt(link.url));
        button->setStyleSheet(QStringLiteral("text-align: left; color: %1").arg(KORVELThemedRoot::themeFor(this).accent.name()));
        const QUrl url(qt(link.url));
        connect(button, &QPushButton::clicked, this, [this, url] {
            if (actions_.openURL) actions_.openURL(url);
        });
        groupColumn->addWidget(button, 0, Qt::AlignLeft);
    }
    column->addWidget(licence);

    if (content_.showsConsent) {
        auto* consent = new QWidget(body_);
        consent->setObjectName("model-consent-area");
        auto* consentColumn = new QVBoxLayout(consent);
        consentColumn->setContentsMargins(0, 0, 0, 0);
        consentColumn->setSpacing(8);
        if (content_.acknowledgementCurrent) {
            consentColumn->addWidget(toneLabel(*content_.acknowledgementCurrent, consent, KORVELFontWeight::medium));
        } else {
            for (const ModelDetailsCheckBox& item : content_.consents) {
                auto* box = new WrappingCheckBox(qt(item.title), consent);
                box->setObjectName(qt(item.identifier + "-row"));
                box->checkBox()->setObjectName(qt(item.identifier));
                box->checkBox()->setChecked(item.checked);
                box->setToolTip(qt(item.help));
                box->checkBox()->setToolTip(qt(item.help));
                const bool terms = item.terms;
                connect(box->checkBox(), &QCheckBox::toggled, this, [this, terms](bool on) {
                    if (actions_.setConsent) actions_.setConsent(terms, on);
                });
                consentColumn->addWidget(box);
            }
            auto* record = text(content_.acknowledgementRecord, KORVELTextStyle::footnote, std::nullopt, StyledLabel::Tone::secondary, consent);
            record->setObjectName("acknowledgement-record");
            consentColumn->addWidget(record);
        }
        column->addWidget(consent);
    }

    auto* actionArea = new QWidget(body_);
    actionArea->setObjectName("model-action-area");
    auto* actionColumn = new QVBoxLayout(actionArea);
    actionColumn->setContentsMargins(0, 0, 0, 0);
    actionColumn->setSpacing(10);
    // Buttons keep their own width; labels and bars take the column's, so their texts wrap.
    for (const ModelDetailsAction& action : content_.actions) {
        actionColumn->addWidget(makeAction(action, actionArea), 0,
                                action.kind == ModelDetailsAction::Kind::button ? Qt::AlignLeft : Qt::Alignment());
    }
    column->addWidget(actionArea);
    layout_->addWidget(body_);

    if (!focused.isEmpty()) {
        for (QWidget* candidate : body_->findChildren<QWidget*>(focused)) {
            if (candidate->focusPolicy() != Qt::NoFocus && candidate->isEnabled()) {
                candidate->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    }
}

QWidget* ModelDetailsBlock::makeHeader(QWidget* parent) {
    auto* header = new QWidget(parent);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    auto* tile = new TintedBox(0.10, header);
    tile->setObjectName("model-icon-tile");
    tile->setFixedSize(42, 42);
    tile->setAccessibleName(qt(content_.headerSymbol));
    auto* tileLayout = new QHBoxLayout(tile);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    auto* icon = new QLabel(tile);
    icon->setObjectName(qt("model-symbol-" + content_.headerSymbol));
    SymbolIcon::assign(*icon, content_.headerSymbol, 24, KORVELThemedRoot::themeFor(this).accent);
    icon->setAlignment(Qt::AlignCenter);
    tileLayout->addWidget(icon);
    row->addWidget(tile, 0, Qt::AlignTop);

    auto* names = new QVBoxLayout;
    names->setSpacing(5);
    auto* name = text(content_.name, KORVELTextStyle::title3, KORVELFontWeight::bold, StyledLabel::Tone::primary, header);
    name->setObjectName("model-name");
    names->addWidget(name);
    auto* publisher = text(content_.publisherLine, KORVELTextStyle::subheadline, KORVELFontWeight::medium, StyledLabel::Tone::secondary, header);
    publisher->setObjectName("model-publisher");
    names->addWidget(publisher);
    if (content_.llamaAttributionIdentifier) {
        auto* llama = text("Built with Llama", KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, header);
        llama->setObjectName(qt(*content_.llamaAttributionIdentifier));
        names->addWidget(llama);
    }
    auto* repository = text(content_.repository, KORVELTextStyle::callout, std::nullopt, StyledLabel::Tone::secondary, header);
    repository->setObjectName("model-repository");
    repository->setFont(KORVELThemedRoot::typographyFor(this).font(KORVELTextStyle::callout, std::nullopt, KORVELFontVariant::monospaced));
    repository->setTextInteractionFlags(Qt::TextSelectableByMouse);
    names->addWidget(repository);
    row->addLayout(names, 1);
    auto* badge = new LocalModelStatusBadge(header);
    badge->display(content_.badge);
    row->addWidget(badge, 0, Qt::AlignTop);
    return header;
}

QWidget* ModelDetailsBlock::makeAction(const ModelDetailsAction& action, QWidget* parent) {
    switch (action.kind) {
        case ModelDetailsAction::Kind::label: return toneLabel(action.label, parent);
        case ModelDetailsAction::Kind::failure: {
            auto* block = new QWidget(parent);
            block->setObjectName(qt(action.label.identifier));
            block->setAccessibleName(qt(action.label.text + " " + action.advice));
            auto* column = new QVBoxLayout(block);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(4);
            ModelDetailsLabel message = action.label;
            message.identifier = "install-failure-message";
            column->addWidget(toneLabel(message, block));
            auto* advice = text(action.advice, KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, block);
            advice->setObjectName("install-failure-advice");
            column->addWidget(advice);
            return block;
        }
        case ModelDetailsAction::Kind::progress: {
            auto* block = new QWidget(parent);
            auto* column = new QVBoxLayout(block);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(4);
            auto* label = text(action.progress.label, KORVELTextStyle::callout, std::nullopt, StyledLabel::Tone::primary, block);
            label->setObjectName("install-progress-label");
            column->addWidget(label);
            auto* bar = new QProgressBar(block);
            bar->setTextVisible(false);
            if (action.progress.indeterminate) {
                bar->setRange(0, 0);
                bar->setObjectName("removing-managed-model");
            } else {
                bar->setRange(0, 1000);
                bar->setValue(static_cast<int>(action.progress.value * 1000));
                bar->setObjectName(qt(action.progress.identifier));
            }
            bar->setAccessibleName(qt(action.progress.accessibleName));
            bar->setAccessibleDescription(qt(action.progress.accessibilityValue));
            column->addWidget(bar);
            if (!action.progress.valueLabel.empty()) {
                auto* value = text(action.progress.valueLabel, KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, block);
                value->setObjectName("install-progress-value");
                column->addWidget(value);
            }
            return block;
        }
        case ModelDetailsAction::Kind::button: {
            const ModelDetailsButton& item = action.button;
            // Plain text: an ampersand in a title is no mnemonic.
            auto* button = new QPushButton(qt(item.title).replace('&', QStringLiteral("&&")), parent);
            if (!item.identifier.empty()) button->setObjectName(qt(item.identifier));
            button->setAutoDefault(false);
            button->setEnabled(item.enabled);
            button->setToolTip(qt(item.help));
            button->setAccessibleName(qt(item.accessibleName.empty() ? item.title : item.accessibleName));
            if (!item.symbol.empty()) SymbolIcon::assign(*button, item.symbol);
            if (item.destructive) button->setProperty("destructive", true);
            const ModelDetailsCall call = item.call;
            connect(button, &QPushButton::clicked, this, [this, call] {
                if (actions_.call) actions_.call(call);
            });
            return button;
        }
    }
    return new QWidget(parent);
}

}  // namespace korvel
