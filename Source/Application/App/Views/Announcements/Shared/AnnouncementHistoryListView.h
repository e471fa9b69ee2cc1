#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>
#include <optional>
#include <vector>

#include "KORVELAnnouncements/AnnouncementHistoryFilter.h"
#include "KORVELAnnouncements/AnnouncementHistoryRow.h"
#include "Views/Announcements/Shared/AnnouncementPalette.h"

class QFont;
class QLabel;
class QListView;
class QPushButton;
class QStackedWidget;

namespace korvel {

class AnnouncementHistoryItemModel;

// The announcement history: a filter of three segments ("All", "Unread", "Hidden"; accessible as
// "Filter"), a divider, and the rows the filter keeps in the order given, one line each with an
// unread dot, the title (at most two lines) and a detail line, single selection by row id; or,
// when the filter keeps none, "No announcements" with a description for the filter. The filter
// and the selection belong to the host: it sets them, and the view reports the user's choices
// (`filterChosen`, `rowSelected`) without changing what it was given. A change of filter or of
// rows never reports a selection. Main thread only.
class AnnouncementHistoryListView final : public QWidget {
    Q_OBJECT

public:
    explicit AnnouncementHistoryListView(QWidget* parent = nullptr);
    ~AnnouncementHistoryListView() override;

    void setRows(std::vector<AnnouncementHistoryRow> rows);
    void setFilter(AnnouncementHistoryFilter filter);
    // The id of the selected row, or none.
    void setSelection(std::optional<QString> id);
    // Without one the view uses `AnnouncementPalette::standard()`.
    void setAnnouncementPalette(const AnnouncementPalette& palette);

    AnnouncementHistoryFilter filter() const { return filter_; }
    const std::optional<QString>& selection() const { return selection_; }
    const AnnouncementPalette& announcementPalette() const { return palette_; }
    // The rows the filter keeps, in order.
    const std::vector<AnnouncementHistoryRow>& shownRows() const { return shown_; }

    QWidget* filterControl() const { return filterControl_; }
    QPushButton* filterButton(AnnouncementHistoryFilter filter) const;
    QListView* list() const { return list_; }
    // Shown instead of the list when the filter keeps no row.
    QWidget* placeholder() const { return placeholder_; }
    QLabel* placeholderDescription() const { return placeholderDescription_; }

    // The description under "No announcements" for a filter.
    static QString emptyDescription(AnnouncementHistoryFilter filter);
    // The lines a title takes at `width`: at most two, the second elided when more would follow.
    static QStringList titleLines(const QString& title, const QFont& font, int width);

signals:
    void filterChosen(korvel::AnnouncementHistoryFilter filter);
    void rowSelected(const QString& id);

private:
    void refilter();
    void applySelection();
    void applyPalette();
    void showFilter();

    std::vector<AnnouncementHistoryRow> rows_;
    std::vector<AnnouncementHistoryRow> shown_;
    AnnouncementHistoryFilter filter_ = AnnouncementHistoryFilter::all;
    std::optional<QString> selection_;
    AnnouncementPalette palette_ = AnnouncementPalette::standard();
    bool applying_ = false;

    QWidget* filterControl_ = nullptr;
    std::array<QPushButton*, 3> filterButtons_{};
    QWidget* divider_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QListView* list_ = nullptr;
    AnnouncementHistoryItemModel* model_ = nullptr;
    QWidget* placeholder_ = nullptr;
    QLabel* placeholderSymbol_ = nullptr;
    QLabel* placeholderTitle_ = nullptr;
    QLabel* placeholderDescription_ = nullptr;
};

}  // namespace korvel

Q_DECLARE_METATYPE(korvel::AnnouncementHistoryFilter)
