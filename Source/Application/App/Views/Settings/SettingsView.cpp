#include "Views/Settings/SettingsView.h"

#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPixmap>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELSkinOptionCard.h"
#include "Views/Maintenance/MaintenancePage.h"
#include "Views/Maintenance/MaintenancePageModel.h"
#include "Views/Providers/ProviderSettingsView.h"
#include "Views/Settings/SettingsWindowChrome.h"
#include "Application/Setup/KORVELSetupAssistantCoordinator.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {

namespace {

QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

SettingsView::SettingsView(KORVELAppearanceCoordinator& appearance, KORVELSetupAssistantCoordinator& setupAssistant,
                           SettingsSidebarState& sidebarState, Callbacks callbacks, std::string_view initialCategory, QWidget* parent)
    : QWidget(parent),
      appearance_(appearance),
      setupAssistant_(setupAssistant),
      sidebarState_(sidebarState),
      callbacks_(std::move(callbacks)),
      selected_(settingsCategoryForName(initialCategory)),
      sidebar_(new QListWidget),
      pages_(new QStackedWidget) {
    setObjectName("settings");
    auto* split = new QHBoxLayout(this);
    split->setContentsMargins(0, 0, 0, 0);
    split->setSpacing(0);

    sidebar_->setObjectName("settings-sidebar");
    sidebar_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    sidebar_->setFrameShape(QFrame::NoFrame);
    sidebar_->setSpacing(2);
    for (const SettingsCategory category : allSettingsCategories) {
        QIcon icon = SymbolIcon::icon(symbolOf(category));
        if (icon.isNull()) {
            // Keeps the titles aligned where the desktop has no picture for the symbol.
            QPixmap blank(sidebar_->iconSize().isValid() ? sidebar_->iconSize() : QSize(16, 16));
            blank.fill(Qt::transparent);
            icon = QIcon(blank);
        }
        auto* item = new QListWidgetItem(icon, qt(sidebarTitleOf(category)), sidebar_);
        item->setData(Qt::UserRole, qt(rawValueOf(category)));
        pages_->addWidget(makePage(category));
    }
    split->addWidget(sidebar_);
    split->addWidget(pages_, 1);
    fitSidebar();

    sidebar_->setVisible(sidebarState_.isSidebarVisible());
    connect(&sidebarState_, &SettingsSidebarState::sidebarVisibilityChanged, sidebar_, &QWidget::setVisible);
    connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row >= 0 && row < static_cast<int>(allSettingsCategories.size())) selectCategory(allSettingsCategories[static_cast<std::size_t>(row)]);
    });
    connect(&appearance_, &KORVELAppearanceCoordinator::interfaceSkinChanged, this, [this] { refreshAppearance(); });
    connect(&appearance_, &KORVELAppearanceCoordinator::fontSizeChanged, this, [this] { refreshAppearance(); });
    selectCategory(selected_);
}

SettingsView::~SettingsView() {
    // The page goes before the state it shows.
    delete pages_;
    pages_ = nullptr;
}

void SettingsView::fitSidebar() {
    // As wide as the longest title at the present font size, never narrower than 230.
    sidebar_->setFixedWidth(std::max(230, sidebar_->sizeHintForColumn(0) + 2 * sidebar_->frameWidth() + 16));
}

void SettingsView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) fitSidebar();
}

void SettingsView::selectCategory(SettingsCategory category) {
    selected_ = category;
    const int row = static_cast<int>(category);
    if (sidebar_->currentRow() != row) sidebar_->setCurrentRow(row);
    pages_->setCurrentIndex(row);
}

KORVELSkinOptionCard* SettingsView::skinCard(KORVELInterfaceSkin skin) const {
    const auto found = skinCards_.find(skin);
    return found == skinCards_.end() ? nullptr : found->second;
}

QWidget* SettingsView::makePage(SettingsCategory category) {
    if (category == SettingsCategory::maintenance) {
        if (QWidget* page = makeMaintenancePage()) return page;
    }
    if (category == SettingsCategory::client && callbacks_.providerConnections) {
        if (ProviderConnectionStore* store = callbacks_.providerConnections()) {
            auto* page = new QScrollArea;
            page->setObjectName("settings-page-" + qt(rawValueOf(category)));
            page->setFrameShape(QFrame::NoFrame);
            page->setWidgetResizable(true);
            ProviderSettingsView::EditorEnvironment environment;
            if (callbacks_.privateModePreferences) environment.privateMode = callbacks_.privateModePreferences();
            auto* pane = new ProviderSettingsView(*store, nullptr, std::move(environment));
            pane->setContentsMargins(16, 12, 16, 12);
            page->setWidget(pane);
            return page;
        }
    }
    if (category == SettingsCategory::models && callbacks_.localModels) {
        LocalModelsView::Inputs inputs = callbacks_.localModels();
        if (inputs.library != nullptr) {
            inputs.close = nullptr;
            inputs.showsNavigationChrome = false;
            inputs.detailsLayoutObserver = nullptr;
            auto* pane = new LocalModelsView(std::move(inputs));
            pane->setObjectName("local-models-view");
            auto* page = new QWidget;
            page->setObjectName("settings-page-" + qt(rawValueOf(category)));
            auto* layout = new QVBoxLayout(page);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->addWidget(pane);
            return page;
        }
    }
    auto* page = new QWidget;
    page->setObjectName("settings-page-" + qt(rawValueOf(category)));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(28, 24, 28, 24);
    layout->setSpacing(18);
    auto* heading = new QVBoxLayout;
    heading->setSpacing(4);
    heading->addWidget(new StyledLabel(qt(pageTitleOf(category)), KORVELTextStyle::title2, KORVELFontWeight::bold));
    if (!pageSubtitleOf(category).empty()) {
        auto* subtitle = new StyledLabel(qt(pageSubtitleOf(category)), KORVELTextStyle::body, std::nullopt, StyledLabel::Tone::secondary);
        subtitle->setWordWrap(true);
        heading->addWidget(subtitle);
    }
    layout->addLayout(heading);
    if (category == SettingsCategory::general) {
        layout->addWidget(makeGeneralContent());
    }
    layout->addStretch(1);
    return page;
}

QWidget* SettingsView::makeMaintenancePage() {
    WorkspaceModel* workspace = callbacks_.workspace ? callbacks_.workspace() : nullptr;
    KORVELMaintenanceCoordinator* coordinator = callbacks_.maintenanceCoordinator ? callbacks_.maintenanceCoordinator() : nullptr;
    FolderChooser* folders = callbacks_.folderChooser ? callbacks_.folderChooser() : nullptr;
    if (workspace == nullptr || coordinator == nullptr || folders == nullptr || callbacks_.alerts == nullptr) return nullptr;
    maintenanceModel_ = std::make_unique<MaintenancePageModel>(*workspace, *coordinator, *folders, *callbacks_.alerts, nullptr,
                                                               MaintenancePageModel::Actions{});
    if (callbacks_.configureMaintenancePage) callbacks_.configureMaintenancePage(*maintenanceModel_);
    maintenancePage_ = new MaintenancePage(*maintenanceModel_, callbacks_.revealInFileManager);
    maintenancePage_->setProperty("settingsCategory", qt(rawValueOf(SettingsCategory::maintenance)));
    return maintenancePage_;
}

QWidget* SettingsView::makeGeneralContent() {
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(new StyledLabel(tr("Interface Skin"), KORVELTextStyle::headline));
    // The cards keep the width they are drawn for and wrap onto more rows when the page is
    // narrow; the grid is rearranged whenever the page changes width.
    cardArea_ = new QWidget;
    cardGrid_ = new QGridLayout(cardArea_);
    cardGrid_->setContentsMargins(0, 0, 0, 0);
    cardGrid_->setSpacing(12);
    for (const KORVELInterfaceSkin skin : allInterfaceSkins) {
        auto* card = new KORVELSkinOptionCard(skin, skin == appearance_.interfaceSkin());
        card->setFixedWidth(card->sizeHint().width());
        connect(card, &KORVELSkinOptionCard::selectRequested, this, [this, skin] { appearance_.setInterfaceSkin(skin); });
        skinCards_[skin] = card;
    }
    content->installEventFilter(this);
    arrangeCards(3);
    layout->addWidget(cardArea_);

    auto* sizeRow = new QHBoxLayout;
    auto* sizeLabel = new StyledLabel(tr("Font Size"), KORVELTextStyle::headline);
    sizeRow->addWidget(sizeLabel);
    fontSize_ = new QComboBox;
    fontSize_->setObjectName("settings-font-size");
    fontSize_->setAccessibleName(tr("Font Size"));
    sizeLabel->setBuddy(fontSize_);
    for (const KORVELFontSize size : allFontSizes) fontSize_->addItem(qt(titleOf(size)), qt(rawValueOf(size)));
    fontSize_->setCurrentIndex(static_cast<int>(appearance_.fontSize()));
    connect(fontSize_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(allFontSizes.size())) appearance_.setFontSize(allFontSizes[static_cast<std::size_t>(index)]);
    });
    sizeRow->addWidget(fontSize_);
    sizeRow->addStretch(1);
    layout->addLayout(sizeRow);
    return content;
}

void SettingsView::arrangeCards(int columns) {
    if (columns == cardColumns_) return;
    cardColumns_ = columns;
    for (const auto& [skin, card] : skinCards_) cardGrid_->removeWidget(card);
    int index = 0;
    for (const KORVELInterfaceSkin skin : allInterfaceSkins) {
        cardGrid_->addWidget(skinCards_.at(skin), index / columns, index % columns, Qt::AlignLeft | Qt::AlignTop);
        ++index;
    }
    cardGrid_->setColumnStretch(columns, 1);
}

bool SettingsView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && cardArea_ != nullptr && watched == cardArea_->parentWidget()) {
        const int cardWidth = skinCards_.begin()->second->width() + cardGrid_->spacing();
        const int width = static_cast<QWidget*>(watched)->width() + cardGrid_->spacing();
        arrangeCards(std::clamp(width / std::max(1, cardWidth), 1, static_cast<int>(allInterfaceSkins.size())));
    }
    return QWidget::eventFilter(watched, event);
}

void SettingsView::refreshAppearance() {
    for (const auto& [skin, card] : skinCards_) card->setSelected(skin == appearance_.interfaceSkin());
    if (fontSize_ != nullptr) fontSize_->setCurrentIndex(static_cast<int>(appearance_.fontSize()));
}

}  // namespace korvel
