/*
 * Fills a combo box with voices under headings and passes on the choice a user makes.
 * `showOptions` keeps copies of the last lists and rebuilds the items when they differ, then
 * points the box at the selected identifier. The value under `identifierRole` ties the parts
 * together: lookup, heading detection and the `voiceChosen` signal read it, and a heading is an
 * item without one. The extras take the first rows, which the shortening of their text on each
 * resize relies on.
 */
#include "Views/Settings/ReaderVoicePicker.h"

#include <QSignalBlocker>
#include <QStandardItemModel>

namespace korvel {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

ReaderVoicePicker::ReaderVoicePicker(const QString& accessibleName, QWidget* parent) : QComboBox(parent) {
    setAccessibleName(accessibleName);
    // The width hint comes from the 24 characters below, not from the longest title, so a long
    // identifier cannot widen the page.
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(24);
    // `activated` comes from a user's choice, not from `setCurrentIndex`, so showing a selection
    // is not reported as a choice.
    connect(this, &QComboBox::activated, this, [this](int index) {
        const QVariant identifier = itemData(index, identifierRole);
        if (identifier.isValid()) emit voiceChosen(identifier.toString().toStdString());
    });
}

void ReaderVoicePicker::showOptions(const std::vector<ReaderVoiceOption>& extras, const std::vector<ReaderVoiceOptionGroup>& groups,
                                    const std::string& selected) {
    // Refilling and `setCurrentIndex` would otherwise emit index changes; the block lasts until
    // the method returns.
    const QSignalBlocker quiet(this);
    if (!filled_ || extras != extras_ || groups != groups_) {
        filled_ = true;
        extras_ = extras;
        groups_ = groups;
        clear();
        auto* items = qobject_cast<QStandardItemModel*>(model());
        for (const ReaderVoiceOption& option : extras) {
            auto* item = new QStandardItem(qt(option.title));
            item->setData(qt(option.identifier), identifierRole);
            // The visible text may be shortened later, so the tooltip and the accessible text hold
            // the full title.
            item->setToolTip(qt(option.title));
            item->setData(qt(option.title), Qt::AccessibleTextRole);
            items->appendRow(item);
        }
        for (const ReaderVoiceOptionGroup& group : groups) {
            auto* heading = new QStandardItem(qt(group.title));
            heading->setFlags(Qt::NoItemFlags);
            QFont font = heading->font();
            font.setBold(true);
            heading->setFont(font);
            items->appendRow(heading);
            for (const ReaderVoiceOption& option : group.options) {
                auto* item = new QStandardItem(qt(option.title));
                item->setData(qt(option.identifier), identifierRole);
                items->appendRow(item);
            }
        }
        elideExtras();
    }
    setCurrentIndex(indexOf(selected));
}

// The first match wins. A heading's invalid value would convert to an empty string, so without the
// validity check an empty identifier would match a heading.
int ReaderVoicePicker::indexOf(const std::string& identifier) const {
    for (int index = 0; index < count(); ++index) {
        const QVariant value = itemData(index, identifierRole);
        if (value.isValid() && value.toString().toStdString() == identifier) return index;
    }
    return -1;
}

bool ReaderVoicePicker::isHeading(int index) const { return index >= 0 && index < count() && !itemData(index, identifierRole).isValid(); }

void ReaderVoicePicker::resizeEvent(QResizeEvent* event) {
    QComboBox::resizeEvent(event);
    elideExtras();
}

// Shortens from the stored full titles, not from the item texts, so a wider box shows more again.
// A width of 300 leaves 252 pixels for text; a width of 100 would leave 52 and gets the minimum of
// 80.
void ReaderVoicePicker::elideExtras() {
    // The extra options show an identifier of any length on one line.
    const int room = std::max(80, width() - 48);
    for (std::size_t index = 0; index < extras_.size() && static_cast<int>(index) < count(); ++index) {
        const QString full = qt(extras_[index].title);
        setItemText(static_cast<int>(index), fontMetrics().elidedText(full, Qt::ElideMiddle, room));
    }
}

}  // namespace korvel
