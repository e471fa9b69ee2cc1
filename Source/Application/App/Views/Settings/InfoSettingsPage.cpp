/*
 * Builds the application's information page, a tab picker above a stack of two pages, and
 * recolours the product title to suit the theme. Both tab pages are made during construction, so
 * switching tabs only changes the stack's index and records the choice in the view state. The
 * picker's segments, the stack's pages and allInfoTabs share one order, which lets a plain index
 * pass between them. applyTheme() touches the product title alone and runs at the end of
 * construction, on each show and on each palette change.
 */
#include "Views/Settings/InfoSettingsPage.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Application/KORVELReleaseIdentity.h"
#include "Application/Settings/SettingsCategory.h"
#include "Application/Settings/SettingsViewState.h"
#include "Views/Announcements/KORVELAnnouncementSettingsSection.h"
#include "Views/Appearance/KORVELApplicationBrandMark.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Settings/AdaptiveGridLayout.h"
#include "Views/Settings/SettingsPageParts.h"
#include "Views/Shell/QtText.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

// The bundle is read only while the page is being built and its values end up as label text, so it
// need not outlive the constructor. The view state is kept by reference and must outlive the page.
InfoSettingsPage::InfoSettingsPage(SettingsViewState& state, KORVELAnnouncementCoordinator* announcements, const KORVELBundleInfo& bundle,
                                   QWidget* parent)
    : QWidget(parent), state_(state) {
    setObjectName("info-settings");
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    QStringList titles;
    // data() hands tr() a bare pointer, so the title's text has to be null-terminated.
    for (const InfoTab tab : allInfoTabs) titles << tr(titleOf(tab).data());
    tabs_ = new SettingsTabPicker(tr("Section"), titles, static_cast<int>(state_.selectedInfoTab()), content);
    tabs_->setObjectName("info-settings-tabs");
    tabs_->setLabelHidden(true);
    column->addWidget(tabs_);
    contents_ = new QStackedWidget(content);
    // Pages are numbered in the order they are added: the overview is 0 and the news is 1. This
    // has to match both allInfoTabs and the numeric values of InfoTab, which are used as indexes
    // here and for the picker.
    contents_->addWidget(overview(bundle));
    contents_->addWidget(news(announcements));
    contents_->setCurrentIndex(static_cast<int>(state_.selectedInfoTab()));
    column->addWidget(contents_);
    connect(tabs_, &SettingsTabPicker::selected, this, [this](int index) {
        // The check comes before the cast to an unsigned index, so -1 for no selection cannot
        // reach the array.
        if (index < 0 || index >= static_cast<int>(allInfoTabs.size())) return;
        state_.selectedInfoTab.set(allInfoTabs[static_cast<std::size_t>(index)]);
        contents_->setCurrentIndex(index);
    });

    auto* frame = new SettingsPageFrame(qt(pageTitleOf(SettingsCategory::info)), QString(), content);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(settingsPageScrollArea(frame, this));
    // This needs brandTitle_, which overview() has created by now.
    applyTheme();
}

// QStackedWidget::widget() returns null for an index without a page.
QWidget* InfoSettingsPage::tabContent(int index) const { return contents_->widget(index); }

QWidget* InfoSettingsPage::overview(const KORVELBundleInfo& bundle) {
    auto* tab = new QWidget;
    tab->setObjectName("info-settings-overview");
    auto* column = new QVBoxLayout(tab);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    auto* brandCard = new SettingsSectionCard(QString(), tab);
    auto* brand = new QWidget(brandCard);
    auto* stack = new QVBoxLayout(brand);
    stack->setContentsMargins(0, 12, 0, 12);
    stack->setSpacing(18);
    auto* icon = new QLabel(brand);
    icon->setObjectName("settings-application-icon");
    icon->setPixmap(QIcon(":/korvel/brand/app.korvel.Tessary.svg").pixmap(88, 88));
    // The fixed size and the scaled contents keep the mark at 88 by 88 even when the icon delivers
    // a pixmap of other dimensions.
    icon->setFixedSize(88, 88);
    icon->setScaledContents(true);
    stack->addWidget(icon, 0, Qt::AlignHCenter);
    brandTitle_ = new StyledLabel(tr(KORVELApplicationBrandMark::productTitle), KORVELTextStyle::title, KORVELFontWeight::semibold,
                                  StyledLabel::Tone::primary, brand);
    brandTitle_->setObjectName("settings-application-brand");
    brandTitle_->setAlignment(Qt::AlignHCenter);
    brandTitle_->setWordWrap(true);
    brandTitle_->setMaximumWidth(560);
    // As wide as it may be (so it wraps only when it must), centred.
    auto* titleRow = new QHBoxLayout;
    titleRow->addStretch(1);
    // The stretch of 100 against 1 on either side gives the title nearly the whole row until it
    // reaches its maximum width. In a row 800 wide it stops at 560, and the side spaces share the
    // remaining 240, about 120 each.
    titleRow->addWidget(brandTitle_, 100);
    titleRow->addStretch(1);
    stack->addLayout(titleRow);
    brandCard->items()->addWidget(brand);
    column->addWidget(brandCard);

    auto* version = new QWidget(tab);
    version->setObjectName("settings-application-version");
    grid_ = new AdaptiveGridLayout(220, 12, version);
    // tile() returns widgets without a parent; adding them to the grid places them under the
    // version widget.
    grid_->addWidget(tile(tr("Codename"), tr(codename), "memorychip"));
    grid_->addWidget(tile(tr("Version"), QString::fromStdString(KORVELReleaseIdentity::productVersion(bundle)), "shippingbox"));
    grid_->addWidget(tile(tr("Build"), QString::fromStdString(KORVELReleaseIdentity::buildNumber(bundle)), "hammer"));
    column->addWidget(version);
    column->addStretch(1);
    return tab;
}

QWidget* InfoSettingsPage::tile(const QString& title, const QString& value, const char* symbol) {
    auto* tile = new SettingsSectionCard(QString());
    // The object name is derived from the title shown, so "Codename" gives
    // "settings-info-codename", and rewording a title renames its tile.
    tile->setObjectName("settings-info-" + title.toLower());
    tile->setAccessibleName(title);
    tile->setAccessibleDescription(value);
    auto* row = new QWidget(tile);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    auto* icon = new QLabel(row);
    icon->setFixedSize(34, 34);
    icon->setAlignment(Qt::AlignCenter);
    // The colour comes from the page's palette, because the tile has no parent yet from which to
    // inherit one.
    SymbolIcon::assign(*icon, symbol, 20, palette().color(QPalette::Highlight));
    // Aligned to the top, the icon stays beside the title when a long value wraps onto more lines.
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    auto* titleLabel = new StyledLabel(title, KORVELTextStyle::caption, std::nullopt, StyledLabel::Tone::secondary, row);
    auto* valueLabel = new StyledLabel(value, KORVELTextStyle::headline, std::nullopt, StyledLabel::Tone::primary, row);
    valueLabel->setObjectName("settings-info-value");
    valueLabel->setWordWrap(true);
    // Lets the user select the value and copy it.
    valueLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    texts->addWidget(titleLabel);
    texts->addWidget(valueLabel);
    layout->addLayout(texts, 1);
    tile->items()->addWidget(row);
    return tile;
}

QWidget* InfoSettingsPage::news(KORVELAnnouncementCoordinator* announcements) {
    auto* tab = new QWidget;
    tab->setObjectName("info-settings-news");
    auto* column = new QVBoxLayout(tab);
    column->setContentsMargins(0, 0, 0, 0);
    // The coordinator is optional and is dereferenced only behind this check; without one, a card
    // with a fixed message takes the section's place.
    if (announcements != nullptr) {
        column->addWidget(new KORVELAnnouncementSettingsSection(*announcements, tab));
    } else {
        auto* card = new SettingsSectionCard(tr("News & Announcements"), tab);
        card->setObjectName("info-settings-news-unavailable");
        auto* row = new QHBoxLayout;
        auto* icon = new QLabel(card);
        SymbolIcon::assign(*icon, "newspaper", 16, palette().color(QPalette::PlaceholderText));
        row->addWidget(icon);
        auto* text = new StyledLabel(tr(newsUnavailable), KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::secondary, card);
        text->setWordWrap(true);
        row->addWidget(text, 1);
        card->items()->addLayout(row);
        column->addWidget(card);
    }
    // The stretch takes up spare height, so the content of either branch stays at the top of the
    // tab.
    column->addStretch(1);
    return tab;
}

void InfoSettingsPage::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // applyTheme() sets the palette of the child label, and Qt reports that change to the label
    // and not to the page, so this does not call itself again.
    if (event->type() == QEvent::PaletteChange) applyTheme();
}

void InfoSettingsPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The theme is looked up again because the page may have been moved to another parent since
    // the constructor asked for it.
    applyTheme();
}

void InfoSettingsPage::applyTheme() {
    const KORVELTheme theme = KORVELThemedRoot::themeFor(this);
    QPalette palette = brandTitle_->palette();
    // The standard skin uses the page's own text colour. It is not taken from the label's palette,
    // which may still hold the accent set under an earlier skin. The local variable hides the
    // palette() method, hence this->.
    const QColor colour = theme.skin == KORVELInterfaceSkin::standard ? this->palette().color(QPalette::WindowText) : theme.accent;
    palette.setColor(QPalette::WindowText, colour);
    brandTitle_->setPalette(palette);
}

}  // namespace korvel
