/*
 * Shows one installed model as a block with its name, badges, detail rows and action buttons, all
 * driven by a Summary value. The constructor builds the lasting widgets once and ends with
 * display(), which can be called again with a newer summary to update them in place. The detail
 * rows are the exception: they are rebuilt when their labels change. Clicks leave through the
 * handlers with a copy of the model last displayed. Which actions are offered or enabled is
 * decided by the summary, not here.
 */
#include "Views/Settings/InstalledModelSummaryView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Views/Shell/HorizontalRule.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

using Presentation = InstalledModelsPresentation;

const QColor badgeGreen(0x2E, 0x9E, 0x4F);
const QColor badgeBlue(0x1E, 0x6F, 0xD9);

// A symbol and a caption in bold; the tint, when valid, colours both.
QWidget* badge(QWidget* parent) {
    auto* widget = new QWidget(parent);
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* symbol = new QLabel(widget);
    // paint() finds the two labels by these object names, so the names have to match in both
    // places.
    symbol->setObjectName("badge-symbol");
    auto* text = new StyledLabel(QString(), KORVELTextStyle::caption, KORVELFontWeight::bold, StyledLabel::Tone::secondary, widget);
    text->setObjectName("badge-text");
    layout->addWidget(symbol);
    layout->addWidget(text);
    return widget;
}

// Expects a widget made by badge(), since the lookups are not checked for null. An invalid tint
// leaves the text's palette as it is and draws the symbol in the placeholder colour; it does not
// undo a tint set earlier.
void paint(QWidget* badgeWidget, const QString& text, std::string_view symbol, const QColor& tint) {
    auto* label = badgeWidget->findChild<StyledLabel*>("badge-text");
    label->setText(text);
    if (tint.isValid()) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, tint);
        label->setPalette(palette);
    }
    SymbolIcon::assign(*badgeWidget->findChild<QLabel*>("badge-symbol"), symbol, 12,
                       tint.isValid() ? tint : badgeWidget->palette().color(QPalette::PlaceholderText));
    badgeWidget->setAccessibleName(text);
}

void setHelp(QPushButton* button, const std::string& help) {
    const QString text = qt(help);
    // An unchanged tooltip is left alone when the same summary is displayed again.
    if (button->toolTip() != text) button->setToolTip(text);
    button->setAccessibleDescription(text);
}

}  // namespace

InstalledModelSummaryView::InstalledModelSummaryView(const Presentation::Summary& summary, Handlers handlers, QWidget* parent)
    : QWidget(parent), handlers_(std::move(handlers)) {
    setObjectName(qt(summary.identifier));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, verticalMargin, 0, verticalMargin);
    column->setSpacing(spacing);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    name_ = new StyledLabel(QString(), KORVELTextStyle::headline, std::nullopt, StyledLabel::Tone::primary, this);
    disabled_ = badge(this);
    // This badge's text and symbol do not change, so it is painted once and display() only shows
    // or hides it.
    paint(disabled_, tr("Disabled"), "nosign", QColor());
    defaultBadge_ = badge(this);
    setAsDefault_ = new QPushButton(tr("Set as Default"), this);
    // Inside a dialog, push buttons are auto-default unless told otherwise, and Enter could then
    // press one of them. The same holds for the two buttons below.
    setAsDefault_->setAutoDefault(false);
    fallbackBadge_ = badge(this);
    header->addWidget(name_, 0, Qt::AlignBaseline);
    header->addWidget(disabled_, 0, Qt::AlignVCenter);
    header->addStretch(1);
    header->addWidget(defaultBadge_, 0, Qt::AlignVCenter);
    header->addWidget(setAsDefault_, 0, Qt::AlignVCenter);
    header->addWidget(fallbackBadge_, 0, Qt::AlignVCenter);
    column->addLayout(header);

    // The detail rows have a layout of their own, so display() can empty it without disturbing the
    // widgets around it.
    rows_ = new QVBoxLayout;
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(spacing);
    column->addLayout(rows_);
    auto* note = new StyledLabel(qt(Presentation::baselineNote), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, this);
    note->setWordWrap(true);
    column->addWidget(note);
    column->addWidget(horizontalRule(this));

    auto* actions = new QHBoxLayout;
    actions->setSpacing(actionSpacing);
    availability_ = new QPushButton(this);
    availability_->setAutoDefault(false);
    remove_ = new QPushButton(tr("Remove\u2026"), this);
    remove_->setAutoDefault(false);
    remove_->setProperty("destructive", true);
    protectionNote_ = new StyledLabel(QString(), KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, this);
    protectionNote_->setWordWrap(true);
    protectionNote_->setObjectName("installed-model-protection-note");
    // The buttons keep their own width at the leading edge; the flexible space follows them
    // whether or not the note shows, and the note keeps to the trailing edge.
    for (QPushButton* button : {availability_, remove_}) {
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        actions->addWidget(button, 0, Qt::AlignVCenter);
    }
    actions->addStretch();
    protectionNote_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    actions->addWidget(protectionNote_, 1, Qt::AlignVCenter);
    column->addLayout(actions);
    // Strong focus accepts both Tab and click, so the buttons can be reached by keyboard whatever
    // the platform's default for buttons is.
    for (QPushButton* button : {setAsDefault_, availability_, remove_}) button->setFocusPolicy(Qt::StrongFocus);

    connect(setAsDefault_, &QPushButton::clicked, this, [this] {
        // A handler may lead to display(), which assigns model_. The local copy keeps the value
        // steady for the whole call. The other two buttons do the same, and a handler left empty
        // makes its button do nothing.
        const CuratedModel model = model_;
        if (handlers_.setAsDefault) handlers_.setAsDefault(model);
    });
    connect(availability_, &QPushButton::clicked, this, [this] {
        const CuratedModel model = model_;
        if (handlers_.toggleAvailability) handlers_.toggleAvailability(model);
    });
    connect(remove_, &QPushButton::clicked, this, [this] {
        const CuratedModel model = model_;
        if (handlers_.remove) handlers_.remove(model);
    });
    // Comes last, because display() uses all of the widgets and layouts created above.
    display(summary);
}

// An absent badge is hidden and loses its object name, so a lookup by identifier does not find a
// badge that is not shown. Renaming the badge widget does not affect paint(), which searches for
// its children.
void InstalledModelSummaryView::setBadge(QWidget* badgeWidget, const std::optional<Presentation::Badge>& value) {
    badgeWidget->setVisible(value.has_value());
    if (!value) {
        badgeWidget->setObjectName(QString());
        return;
    }
    badgeWidget->setObjectName(qt(value->identifier));
    // There is no neutral tone here: whatever is not green is drawn in blue.
    paint(badgeWidget, tr(value->text.c_str()), value->symbol, value->tone == Presentation::Badge::Tone::green ? badgeGreen : badgeBlue);
}

void InstalledModelSummaryView::display(const Presentation::Summary& summary) {
    setObjectName(qt(summary.identifier));
    // The click handlers pass on this model, so it has to change together with what is shown.
    model_ = summary.model;
    const QString name = qt(summary.model.displayName);
    if (name_->text() != name) name_->setText(name);
    setAccessibleName(name);
    disabled_->setVisible(summary.isDisabled);
    setBadge(defaultBadge_, summary.defaultBadge);
    setAsDefault_->setVisible(summary.setAsDefault.has_value());
    // The button's details exist only when the summary offers the action, so the optional is read
    // inside this check.
    if (summary.setAsDefault) {
        setAsDefault_->setObjectName(qt(summary.setAsDefault->identifier));
        setAsDefault_->setEnabled(summary.setAsDefault->isEnabled);
        setHelp(setAsDefault_, summary.setAsDefault->help);
    }
    setBadge(fallbackBadge_, summary.fallbackBadge);

    std::vector<std::string> labels;
    for (const auto& row : summary.rows) labels.push_back(row.label);
    // Count, order and wording of the labels all take part in the comparison, so two labels that
    // swap places also cause a rebuild. When they match, the existing row widgets fit the summary
    // one to one and only the values need updating.
    if (labels != rowLabels_) {
        while (QLayoutItem* item = rows_->takeAt(0)) {
            // takeAt() hands over the layout item but does not delete its widget, so both are
            // deleted here. The widget takes its two labels with it, which leaves the pointers in
            // rowWidgets_ stale until the clear below.
            delete item->widget();
            delete item;
        }
        rowWidgets_.clear();
        for (const auto& row : summary.rows) {
            auto* line = new QWidget(this);
            auto* layout = new QHBoxLayout(line);
            layout->setContentsMargins(0, 0, 0, 0);
            auto* label = new StyledLabel(qt(row.label), KORVELTextStyle::callout, std::nullopt, StyledLabel::Tone::primary, line);
            auto* value = new StyledLabel(QString(), KORVELTextStyle::callout, std::nullopt, StyledLabel::Tone::secondary, line);
            value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            value->setTextInteractionFlags(Qt::TextSelectableByMouse);
            // The value's accessible name is the row's label, so assistive technology can tell
            // what the value refers to.
            value->setAccessibleName(qt(row.label));
            layout->addWidget(label, 1);
            layout->addWidget(value, 0);
            rows_->addWidget(line);
            rowWidgets_.emplace_back(label, value);
        }
        // Stored once the rows have been built, as the reference for the next call; labels is not
        // used after the move.
        rowLabels_ = std::move(labels);
    }
    // Indexing rowWidgets_ by the summary's rows is valid because the step above has made both the
    // same length. Values are created empty and get their text here, on a rebuild as well as on a
    // plain update.
    for (std::size_t i = 0; i < summary.rows.size(); ++i) {
        const QString value = qt(summary.rows[i].value);
        if (rowWidgets_[i].second->text() != value) rowWidgets_[i].second->setText(value);
    }

    availability_->setText(qt(summary.availability.label));
    availability_->setObjectName(qt(summary.availability.identifier));
    availability_->setEnabled(summary.availability.isEnabled);
    setHelp(availability_, summary.availability.help);
    remove_->setObjectName(qt(summary.remove.identifier));
    remove_->setEnabled(summary.remove.isEnabled);
    setHelp(remove_, summary.remove.help);
    // The visible text is the same for every model, so the accessible name adds which one would be
    // removed.
    remove_->setAccessibleName(tr("Remove %1").arg(name));
    protectionNote_->setVisible(summary.protectionNote.has_value());
    // A missing note also clears the text, so the hidden label does not keep the note of an
    // earlier summary.
    protectionNote_->setText(summary.protectionNote ? qt(*summary.protectionNote) : QString());
}

// Compares with the label text as shown and returns the first match. An unknown label gives an
// empty string, which the caller cannot tell from a row whose value is empty.
QString InstalledModelSummaryView::rowValue(const QString& label) const {
    for (const auto& [name, value] : rowWidgets_) {
        if (name->text() == label) return value->text();
    }
    return {};
}

}  // namespace korvel
