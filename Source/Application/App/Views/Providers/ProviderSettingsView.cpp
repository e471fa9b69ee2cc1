/*
 * Builds the widgets of the Client settings page once, in the constructor, and afterwards redraws
 * the changing parts from state_ through refresh(). A button or menu handler first tells state_
 * what happened and then calls refresh(), which sets the message line and empty state, rebuilds
 * the connection rows and refills the default picker. Changes of the store take the same path,
 * with state_.storeChanged() in front. Because rows are discarded at each refresh, their handlers
 * hold copies of the connection data, and keyboard focus is carried over by object name.
 * Activation and hiding update state_ at once but leave the redraw to a queued call.
 */
#include "Views/Providers/ProviderSettingsView.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "Providers/PrivateModePreferences.h"
#include "Providers/ProviderConnectionStore.h"
#include "Providers/ProviderPrivacyGate.h"
#include "Views/Providers/ProviderConnectionEditor.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/ObservationBridge.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Shell/SymbolIcon.h"

namespace korvel {
namespace {

const QColor warningOrange(0xE0, 0x7B, 0x00);

QString text(const std::string& value) { return QString::fromStdString(value); }

// Makes the themed, wrapping labels of the page. Callers that need a single line, such as the
// picker's caption, turn wrapping off again afterwards.
StyledLabel* label(const QString& value, KORVELTextStyle style, QWidget* parent, StyledLabel::Tone tone = StyledLabel::Tone::primary,
                   std::optional<KORVELFontWeight> weight = std::nullopt) {
    auto* made = new StyledLabel(value, style, weight, tone, parent);
    // Names, URLs and other connection texts pass through here. With QLabel's automatic format, a
    // name such as "<b>x</b>" would be rendered as markup instead of being shown as typed.
    made->setTextFormat(Qt::PlainText);
    made->setWordWrap(true);
    return made;
}

// Caption-sized warning text. The colour replaces just the WindowText role in a copy of the
// label's palette, so the other roles stay as they were. A caller wanting another size sets the
// font afterwards, as the constructor does for the message line.
QLabel* orangeLabel(const QString& value, QWidget* parent) {
    auto* made = new QLabel(value, parent);
    made->setTextFormat(Qt::PlainText);
    made->setWordWrap(true);
    made->setFont(KORVELThemedRoot::typographyFor(parent).font(KORVELTextStyle::caption, std::nullopt, KORVELFontVariant::proportional));
    QPalette palette = made->palette();
    palette.setColor(QPalette::WindowText, warningOrange);
    made->setPalette(palette);
    return made;
}

// A connection row's face: a rounded rectangle in a faint tint of the text colour.
class RowFrame final : public QFrame {
public:
    using QFrame::QFrame;

protected:
    // The tint is derived from the palette at each paint, so a changed text colour shows at the
    // next repaint without any stored state.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = palette().color(QPalette::WindowText);
        fill.setAlphaF(0.07);
        QPainterPath path;
        // The half-pixel inset keeps the antialiased edge inside the widget: a 100 × 40 row is
        // filled from (0.5, 0.5) to (99.5, 39.5).
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        painter.fillPath(path, fill);
    }
};

// A tool button whose menu also opens on Return and Enter.
class MenuButton final : public QToolButton {
public:
    using QToolButton::QToolButton;

protected:
    // The two keys are consumed here, so they do not travel on to a parent. Any other key, Space
    // included, keeps the QToolButton behaviour.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            showMenu();
            return;
        }
        QToolButton::keyPressEvent(event);
    }
};

// Turns seconds since the epoch into the milliseconds Qt expects and formats them in local time
// with the default locale: 1.5 becomes 1500. Fractions of a millisecond are cut off. makeRow()
// hands this function to testLine() as its date formatter.
std::string shortDateTime(Date date) {
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(date.unixTime() * 1000.0));
    return QLocale().toString(when, QLocale::ShortFormat).toStdString();
}

// Private Mode as the shared gate has it, for a pane given no preference object.
class GatePrivateMode final : public PrivateModePreferences {
public:
    // Asks the gate on each call and keeps no copy, so a change made to the gate elsewhere is seen
    // at the next read.
    bool isEnabled() const override { return ProviderPrivacyGate::shared()->state().enabled; }
    // Setting the value already in force returns early, so observers are not notified for nothing.
    void setEnabled(bool enabled) override {
        if (enabled == isEnabled()) return;
        // The gate changes before the notification goes out; an observer that reads isEnabled() in
        // response must find the new value.
        ProviderPrivacyGate::shared()->setEnabled(enabled);
        changes().notifyChanged();
    }
};

}  // namespace

ProviderSettingsView::ProviderSettingsView(ProviderConnectionStore& store, QWidget* parent)
    : ProviderSettingsView(store, parent, EditorEnvironment()) {}

ProviderSettingsView::ProviderSettingsView(ProviderConnectionStore& store, QWidget* parent, EditorEnvironment environment)
    : QWidget(parent), state_(store), environment_(std::move(environment)) {
    // After this block environment_.privateMode is never null, which openEditor() relies on when
    // it dereferences the pointer. The fallback object belongs to the view; a preference passed in
    // by the caller does not.
    if (environment_.privateMode == nullptr) {
        gatePrivateMode_ = std::make_unique<GatePrivateMode>();
        environment_.privateMode = gatePrivateMode_.get();
    }
    setObjectName(QStringLiteral("client-settings"));
    auto* column = new QVBoxLayout(this);
    column->setSpacing(16);
    column->setAlignment(Qt::AlignTop);

    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(label(QStringLiteral("Client"), KORVELTextStyle::title2, this, StyledLabel::Tone::primary, KORVELFontWeight::bold));
    titles->addWidget(label(QStringLiteral("Provider connections"), KORVELTextStyle::body, this, StyledLabel::Tone::secondary));
    header->addLayout(titles);
    header->addStretch(1);
    addConnection_ = new QPushButton(QStringLiteral("Add Connection"), this);
    addConnection_->setObjectName(QStringLiteral("client-add-connection"));
    SymbolIcon::assign(*addConnection_, "plus");
    // The order matters: openEditor() does nothing unless state_.editing() holds a connection, so
    // the state has to act first.
    connect(addConnection_, &QPushButton::clicked, this, [this] {
        state_.addConnection();
        openEditor();
        refresh();
    });
    header->addWidget(addConnection_, 0, Qt::AlignTop);
    column->addLayout(header);

    column->addWidget(label(text(ProviderSettingsPaneState::paragraph), KORVELTextStyle::body, this));

    // Icon and text share one container so that refresh() can show or hide the whole line with a
    // single call.
    message_ = new QWidget(this);
    message_->setObjectName(QStringLiteral("client-message"));
    auto* messageRow = new QHBoxLayout(message_);
    messageRow->setContentsMargins(0, 0, 0, 0);
    messageRow->setSpacing(6);
    auto* messageIcon = new QLabel(message_);
    SymbolIcon::assign(*messageIcon, "exclamationmark.triangle", 14, warningOrange);
    messageRow->addWidget(messageIcon, 0, Qt::AlignTop);
    messageText_ = orangeLabel(QString(), message_);
    messageText_->setObjectName(QStringLiteral("client-message-text"));
    // Replaces the caption font that orangeLabel() has just set; this message is shown at body
    // size.
    messageText_->setFont(KORVELThemedRoot::typographyFor(parent).font(KORVELTextStyle::body, std::nullopt, KORVELFontVariant::proportional));
    messageText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    messageRow->addWidget(messageText_, 1);
    column->addWidget(message_);

    emptyState_ = new QWidget(this);
    emptyState_->setObjectName(QStringLiteral("client-empty-state"));
    auto* empty = new QVBoxLayout(emptyState_);
    empty->setSpacing(6);
    empty->setContentsMargins(0, 12, 0, 12);
    auto* emptyIcon = new QLabel(emptyState_);
    SymbolIcon::assign(*emptyIcon, "network", 32);
    emptyIcon->setAlignment(Qt::AlignHCenter);
    empty->addWidget(emptyIcon);
    auto* emptyTitle = label(QStringLiteral("No provider connections"), KORVELTextStyle::title3, emptyState_, StyledLabel::Tone::primary,
                             KORVELFontWeight::semibold);
    emptyTitle->setAlignment(Qt::AlignHCenter);
    empty->addWidget(emptyTitle);
    auto* emptyText = label(QStringLiteral("Add a connection, choose its models, test a model and save it for Sessions."), KORVELTextStyle::body,
                            emptyState_, StyledLabel::Tone::secondary);
    emptyText->setAlignment(Qt::AlignHCenter);
    empty->addWidget(emptyText);
    column->addWidget(emptyState_);

    // The rows get a container of their own, so rebuildRows() can empty its layout and search it
    // for focus without touching the rest of the column.
    rows_ = new QWidget(this);
    rows_->setObjectName(QStringLiteral("client-connections"));
    rowsLayout_ = new QVBoxLayout(rows_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(10);
    column->addWidget(rows_);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    auto* pickerRow = new QHBoxLayout;
    auto* pickerLabel = label(QStringLiteral("Default for new Sessions"), KORVELTextStyle::body, this);
    pickerLabel->setWordWrap(false);
    pickerRow->addWidget(pickerLabel);
    picker_ = new QComboBox(this);
    picker_->setObjectName(QStringLiteral("client-default-target"));
    picker_->setAccessibleName(QStringLiteral("Default for new Sessions"));
    picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    pickerLabel->setBuddy(picker_);
    // Only a choice the user makes sets the default; showing the store's value never does.
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        // The choice is identified by the item's data, not its position, and is copied out first
        // because refresh() clears the list it comes from.
        const std::string key = picker_->itemData(index).toString().toStdString();
        state_.chooseTarget(key);
        refresh();
    });
    pickerRow->addWidget(picker_);
    pickerRow->addStretch(1);
    column->addLayout(pickerRow);

    column->addWidget(label(text(ProviderSettingsPaneState::footnote), KORVELTextStyle::caption, this, StyledLabel::Tone::secondary));

    // With a registrar the view observes the four named store properties through the bridge;
    // without one it listens to the store's general change notifier. Both handlers call
    // storeChanged() before refresh(), so that the redraw works from state that already knows of
    // the change. A further store property shown on this page would have to be added to the list
    // to cause a redraw.
    if (ObservationRegistrar* registrar = store.registrar()) {
        bridge_ = std::make_unique<ObservationBridge>(
            *registrar, std::vector<std::string_view>{"connections", "defaultTarget", "loadError", "maintenanceNotice"});
        connect(bridge_.get(), &ObservationBridge::changed, this, [this] {
            state_.storeChanged();
            refresh();
        });
    } else {
        changesSubscription_ = store.changes().observe([this] {
            state_.storeChanged();
            refresh();
        });
    }
    // Gives the message, empty state, rows and picker their first contents; until here they are
    // bare widgets.
    refresh();
}

// Defined here because the header merely forward-declares ObservationBridge, and unique_ptr needs
// the complete type to delete it.
ProviderSettingsView::~ProviderSettingsView() = default;

// Brings the whole page in line with state_. It may run at any time and any number of times, since
// each step replaces what was shown before instead of adding to it.
void ProviderSettingsView::refresh() {
    const std::optional<std::string> message = state_.messageLine();
    // Without a message the text is emptied as well as hidden, so no old wording stays in the
    // label.
    messageText_->setText(message ? text(*message) : QString());
    message_->setVisible(message.has_value());
    addConnection_->setEnabled(state_.canAddConnection());
    emptyState_->setVisible(state_.store().connections().empty());
    rebuildRows();
    refreshPicker();
}

// Replaces all rows with new ones in the store's order. A handler of a button inside a row can
// lead here, so the old rows must outlive this call; the new ones are built beside them.
void ProviderSettingsView::rebuildRows() {
    const QWidget* focused = QApplication::focusWidget();
    // Noted before anything is hidden, because hiding a row takes the focus away from its
    // controls. Names such as "client-edit-" plus the id come out the same for the new row, which
    // is how the matching control is found below. Focus outside the rows leaves the name empty and
    // is not touched.
    const QString focusName = focused != nullptr && rows_->isAncestorOf(focused) ? focused->objectName() : QString();
    while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Until its deferred deletion the old row remains a child of rows_. Hiding it removes
            // it from view and lets the focus search tell it from its replacement.
            widget->hide();
            // Deleting at once could destroy the very button whose click is still being handled.
            widget->deleteLater();
        }
        // takeAt() hands the layout item to the caller, and deleting the item does not delete its
        // widget.
        delete item;
    }
    const std::vector<ProviderConnection> connections = state_.store().connections();
    for (const ProviderConnection& connection : connections) {
        QWidget* row = makeRow(connection);
        rowsLayout_->addWidget(row);
        row->show();  // at once, not on the next turn as a widget added to a shown parent would
    }
    // Hidden when there are no connections, so that the column gives it no space or spacing beside
    // the empty state.
    rows_->setVisible(!connections.empty());
    if (!focusName.isEmpty()) {
        // The search also returns controls of old rows awaiting deletion, which carry the same
        // names, so the first one not hidden within rows_ is taken. isVisibleTo() disregards
        // whether the page itself is on screen. If the connection has gone, nothing matches and
        // the focus is not moved.
        for (auto* candidate : rows_->findChildren<QWidget*>(focusName)) {
            if (candidate->isVisibleTo(rows_)) {
                candidate->setFocus(Qt::TabFocusReason);
                break;
            }
        }
    }
}

// Builds one row: icon, a stretching column of details, then the "Edit" and menu buttons. Most
// object names end in the connection's id, which makes them distinct between rows and stable
// across rebuilds.
QWidget* ProviderSettingsView::makeRow(const ProviderConnection& connection) {
    const QString id = text(connection.id.uuidString());
    auto* row = new RowFrame(rows_);
    row->setObjectName("client-connection-" + id);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(12);
    auto* icon = new QLabel(row);
    SymbolIcon::assign(*icon, "network", 22);
    layout->addWidget(icon, 0, Qt::AlignTop);

    auto* details = new QVBoxLayout;
    details->setSpacing(4);
    auto* name = label(text(connection.name), KORVELTextStyle::headline, row);
    name->setObjectName("client-connection-name-" + id);
    details->addWidget(name);
    details->addWidget(label(text(connection.baseURL), KORVELTextStyle::caption, row, StyledLabel::Tone::secondary));
    details->addWidget(makeKeyLine(connection, row));
    auto* models = label(text(ProviderSettingsPaneState::modelLine(connection)), KORVELTextStyle::caption, row);
    models->setObjectName("client-connection-models-" + id);
    details->addWidget(models);
    auto* test = label(text(ProviderSettingsPaneState::testLine(connection, shortDateTime)), KORVELTextStyle::caption, row,
                       StyledLabel::Tone::secondary);
    test->setObjectName("client-connection-test-" + id);
    details->addWidget(test);
    layout->addLayout(details, 1);

    auto* edit = new QPushButton(QStringLiteral("Edit"), row);
    edit->setObjectName("client-edit-" + id);
    // Includes the connection's name, so that a screen reader can tell the "Edit" buttons of
    // several rows apart.
    edit->setAccessibleName("Edit " + text(connection.name));
    // Captures the connection by value: the reference points into a local vector of rebuildRows(),
    // which is gone by the time of a click. The handler therefore passes on the connection as it
    // was when the row was built.
    connect(edit, &QPushButton::clicked, this, [this, connection] {
        state_.edit(connection);
        openEditor();
        refresh();
    });
    layout->addWidget(edit, 0, Qt::AlignTop);

    auto* more = new MenuButton(row);
    more->setObjectName("client-connection-menu-" + id);
    more->setAccessibleName("More actions for " + text(connection.name));
    more->setToolTip(QStringLiteral("More actions"));
    // A QToolButton takes focus by Tab alone by default; this adds the click, so that
    // rebuildRows() can return focus to the button after a mouse action too.
    more->setFocusPolicy(Qt::StrongFocus);
    more->setPopupMode(QToolButton::InstantPopup);
    more->setAutoRaise(true);
    more->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0px; }"));  // the ellipsis says it all
    SymbolIcon::assign(*more, "ellipsis");
    // QToolButton::setMenu() does not take ownership. Parenting the menu to the button makes it go
    // away with the row.
    auto* menu = new QMenu(more);
    menu->setObjectName("client-connection-actions-" + id);
    QAction* disable = menu->addAction(QStringLiteral("Disable"));
    disable->setObjectName(QStringLiteral("client-disable"));
    connect(disable, &QAction::triggered, this, [this, connection] {
        state_.disable(connection);
        refresh();
    });
    QAction* remove = menu->addAction(QStringLiteral("Delete Connection"));
    remove->setObjectName(QStringLiteral("client-delete"));
    connect(remove, &QAction::triggered, this, [this, id = connection.id] {
        state_.deleteConnection(id);
        refresh();
    });
    more->setMenu(menu);
    layout->addWidget(more, 0, Qt::AlignTop);
    return row;
}

// Builds one of three forms: "No key saved" alone, the eye button with the key, or the eye button
// with a mask. A failed read adds a warning below either of the last two.
QWidget* ProviderSettingsView::makeKeyLine(const ProviderConnection& connection, QWidget* parent) {
    const ProviderSettingsPaneState::KeyLine line = state_.apiKeyRow(connection);
    const QString id = text(connection.id.uuidString());
    auto* box = new QWidget(parent);
    box->setObjectName("client-api-key-line-" + id);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    if (!line.hasSavedKey) {
        column->addWidget(label(QStringLiteral("No key saved"), KORVELTextStyle::caption, box, StyledLabel::Tone::secondary));
        return box;
    }
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    auto* caption = label(QStringLiteral("API key"), KORVELTextStyle::caption, box, StyledLabel::Tone::secondary);
    caption->setWordWrap(false);
    row->addWidget(caption, 0, Qt::AlignVCenter);
    auto* toggle = new QToolButton(box);
    toggle->setObjectName(text(line.toggleIdentifier));
    toggle->setAutoRaise(true);
    toggle->setFocusPolicy(Qt::StrongFocus);
    toggle->setToolTip(text(line.toggleLabel));
    toggle->setAccessibleName(text(line.toggleAccessibleName));
    SymbolIcon::assign(*toggle, line.toggleSymbol);
    // toggleKey() changes state_ alone; the key or mask appears when refresh() builds this line
    // anew.
    connect(toggle, &QToolButton::clicked, this, [this, connection] {
        state_.toggleKey(connection);
        refresh();
    });
    row->addWidget(toggle, 0, Qt::AlignVCenter);
    const QFont monospace = KORVELThemedRoot::typographyFor(parent).font(KORVELTextStyle::caption, std::nullopt, KORVELFontVariant::monospaced);
    if (line.shownKey) {
        auto* key = new QLabel(box);
        key->setObjectName(QStringLiteral("client-api-key-value"));
        key->setTextFormat(Qt::PlainText);
        key->setFont(monospace);
        key->setText(text(*line.shownKey));
        // The name is what assistive technology reads; without one it would read the key.
        key->setAccessibleName(QStringLiteral("API key"));
        key->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        auto* scroll = new QScrollArea(box);
        scroll->setObjectName(QStringLiteral("client-api-key-scroll"));
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // Must come before the background is switched off below, because setWidget() turns the
        // label's autoFillBackground on.
        scroll->setWidget(key);
        // A short key's label stretches to the viewport's width, while a long one keeps its full
        // text width and scrolls sideways.
        scroll->setWidgetResizable(true);
        // Reserves room for the horizontal bar even when it is not shown, so a long key is not
        // covered by it. A label 16 high with a bar of 14 gives a fixed height of 30.
        scroll->setFixedHeight(key->sizeHint().height() + scroll->horizontalScrollBar()->sizeHint().height());
        // Viewport and label both stay unpainted so that the tint of the row shows through.
        scroll->viewport()->setAutoFillBackground(false);
        key->setAutoFillBackground(false);
        row->addWidget(scroll, 1);
    } else {
        // The mask has the same three characters for every key, so it does not give away the
        // length.
        auto* mask = new QLabel(QStringLiteral("***"), box);
        mask->setObjectName(QStringLiteral("client-api-key-mask"));
        mask->setFont(monospace);
        mask->setAccessibleName(QStringLiteral("API key hidden"));
        row->addWidget(mask, 0, Qt::AlignVCenter);
        row->addStretch(1);
    }
    column->addLayout(row);
    if (line.readFailed) {
        auto* failure = orangeLabel(text(ProviderSettingsPaneState::readFailureText), box);
        failure->setObjectName(QStringLiteral("client-api-key-failure"));
        column->addWidget(failure);
    }
    return box;
}

// Refills the list and selects the entry whose data equals the displayed key. "local" finds index
// 0; a key without an entry makes findData() return -1, and setting that index clears the
// selection.
void ProviderSettingsView::refreshPicker() {
    // clear(), the first addItem() and setCurrentIndex() would otherwise emit index changes to
    // anyone listening to the picker, which defaultTargetPicker() hands out.
    const QSignalBlocker blocker(picker_);
    picker_->clear();
    picker_->addItem(QStringLiteral("Keep the local-model default"), QStringLiteral("local"));
    for (const auto& entry : state_.targets()) picker_->addItem(text(entry.label), text(entry.selectionKey));
    // A default that matches no option (its connection or model disabled) selects nothing.
    picker_->setCurrentIndex(picker_->findData(text(state_.displayedTargetKey())));
}

// Opens a sheet for the connection held in state_.editing() and returns without effect if there is
// none. A sheet still present is scheduled for deletion before its pointer is overwritten.
void ProviderSettingsView::openEditor() {
    if (!state_.editing()) return;
    if (editor_ != nullptr) editor_->deleteLater();
    Executor* executor = environment_.mainExecutor;
    if (executor == nullptr && state_.store().registrar() != nullptr) executor = &state_.store().registrar()->executor();
    if (executor == nullptr) executor = Executor::current();
    editor_ = new ProviderConnectionEditor(*executor, state_.store(), *environment_.privateMode, *state_.editing(), [this] { closeEditor(); }, this,
                                           environment_.makeClient);
    // open() shows the sheet window-modally and returns at once, so the refresh() that follows in
    // the click handlers runs while the sheet is up. The result comes back through the
    // closeEditor() callback.
    editor_->open();
}

// Runs as the sheet's own close callback, so the dialog is hidden now and deleted later, once its
// code has returned. Clearing the pointer makes editorSheet() report none and a repeated call skip
// the dialog.
void ProviderSettingsView::closeEditor() {
    if (editor_ != nullptr) {
        editor_->hide();
        editor_->deleteLater();
        editor_ = nullptr;
    }
    state_.closeEditor();
    refresh();
}

// state_ learns of the new activation immediately; only the redraw is put off.
void ProviderSettingsView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange) {
        state_.setAppearsActive(isActiveWindow());
        scheduleRefresh();
    }
}

void ProviderSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Set before refresh(), so that the first drawing after showing is based on the window's
    // present activation and not on an earlier one.
    state_.setAppearsActive(isActiveWindow());
    refresh();
}

// disappeared() is called right away, so the state has already changed when the queued redraw asks
// for it.
void ProviderSettingsView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    state_.disappeared();
    scheduleRefresh();
}

void ProviderSettingsView::scheduleRefresh() {
    // Rows are never rebuilt inside Qt's own hiding or activation pass, which walks the children
    // it is given; the next turn drops the revealed key's label.
    if (refreshScheduled_) return;
    // Merges requests: if the window turns inactive and the page is hidden before the queued call
    // runs, one refresh() serves both.
    refreshScheduled_ = true;
    // With this as the context object, Qt drops the queued call if the view is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the redraw, so that a request raised during refresh() queues another
            // one instead of being lost.
            refreshScheduled_ = false;
            refresh();
        },
        Qt::QueuedConnection);
}

}  // namespace korvel
