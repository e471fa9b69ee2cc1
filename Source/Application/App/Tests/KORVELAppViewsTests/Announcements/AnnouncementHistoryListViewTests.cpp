/*
 * Checks the announcement history list from the text of a single row up to the whole widget. Rows
 * are built from an item plus an optional record, and the record's dates decide whether a row is
 * read or hidden. The view is handed rows, filter and selection by its host and reports clicks
 * through signals without changing either itself. The last test only saves pictures and asserts
 * nothing.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

#include <string>
#include <vector>

#include "Announcements/AnnouncementFixtures.h"
#include "Support/Artifacts.h"
#include "Views/Announcements/Shared/AnnouncementHistoryListView.h"
#include "Views/Announcements/Shared/AnnouncementHistoryRowPresentation.h"
#include "Views/Shell/SymbolIcon.h"

using namespace korvel;

namespace {

// The flags read and hidden count only with hasRecord; without a record a row can be neither. They
// set readAt one minute and suppressedAt two minutes after publication.
AnnouncementHistoryRow rowOf(const std::string& id, std::optional<std::string> title, bool hasRecord, bool read, bool hidden) {
    AnnouncementItem item = test::announcementItem(std::move(title));
    // Must come before the record is made, because the record copies the item's identity. Revision
    // 1 replaces the fixture's 3, which is why the row ids below end in "#1", such as "new#1".
    item.identity = {id, 1};
    AnnouncementHistoryRow row{item, std::nullopt, std::nullopt};
    if (hasRecord) {
        AnnouncementRecord record = test::announcementRecord(item);
        if (read) record.readAt = item.publishedAt.addingSeconds(60);
        if (hidden) record.suppressedAt = item.publishedAt.addingSeconds(120);
        row.record = record;
    }
    return row;
}

// new: no record; seen: read; hidden: read and hidden; muted: unread but hidden.
std::vector<AnnouncementHistoryRow> mixedRows() {
    return {rowOf("new", std::string("Fresh news"), false, false, false), rowOf("seen", std::string("Old news"), true, true, false),
            rowOf("hidden", std::string("Gone news"), true, true, true), rowOf("muted", std::string("Muted news"), true, false, true)};
}

QStringList shownIDs(const AnnouncementHistoryListView& view) {
    QStringList ids;
    for (const AnnouncementHistoryRow& row : view.shownRows()) ids << QString::fromStdString(row.id());
    return ids;
}

// The row number counts the rows left by the filter, not those passed to setRows.
QString listedAccessibleText(const AnnouncementHistoryListView& view, int row) {
    return view.list()->model()->index(row, 0).data(Qt::AccessibleTextRole).toString();
}

}  // namespace

TEST(AnnouncementHistoryListView, PresentsEachKindOfRow) {
    AnnouncementHistoryRow unread = rowOf("a", std::string("Fresh news"), false, false, false);
    AnnouncementHistoryRowPresentation p = presentAnnouncementHistoryRow(unread);
    EXPECT_EQ(p.title, "Fresh news");
    EXPECT_TRUE(p.isUnread);
    EXPECT_EQ(p.detailParts, QStringList({"Dec 18, 2026"}));
    EXPECT_EQ(p.accessibleLabel, "Unread, Fresh news");

    AnnouncementHistoryRow gone = rowOf("b", std::string("Gone news"), true, true, true);
    // rowOf leaves firstShownAt empty, so it is set here to get the "· seen Dec 18" part. The "·
    // hidden" part comes from suppressedAt.
    gone.record->firstShownAt = test::announcementDay();
    p = presentAnnouncementHistoryRow(gone);
    EXPECT_FALSE(p.isUnread);
    EXPECT_EQ(p.detailParts, QStringList({"Dec 18, 2026", "· seen Dec 18", "· hidden"}));
    EXPECT_EQ(p.accessibleLabel, "Read, Gone news, hidden");

    AnnouncementHistoryRow expired = rowOf("c", std::string("Late news"), true, false, false);
    // Expiry is held by the row, not by its record. This record has no firstShownAt, so no "seen"
    // part stands between the date and "· expired".
    expired.ineligibility = AnnouncementIneligibility::of(AnnouncementIneligibility::Kind::expired);
    EXPECT_EQ(presentAnnouncementHistoryRow(expired).detailParts, QStringList({"Dec 18, 2026", "· expired"}));

    // Eighty user-perceived characters, each "e" with a combining acute accent (two code points).
    std::string message;
    // Each round adds three bytes, one for the "e" and two for the accent, so the message is 300
    // bytes long and the title keeps the first 80 * 3 = 240. A limit of 80 code points would stop
    // after 40 characters, and one of 80 bytes would cut through the accent of the 27th.
    for (int i = 0; i < 100; ++i) message += "e\xCC\x81";
    AnnouncementHistoryRow messageOnly = rowOf("d", std::nullopt, false, false, false);
    messageOnly.item.message = message;
    p = presentAnnouncementHistoryRow(messageOnly);
    EXPECT_EQ(p.title, QString::fromStdString(message.substr(0, 80 * 3)));
    // The message stands in for the title only on screen; the accessible label uses the general
    // word instead of reading out a long text.
    EXPECT_EQ(p.accessibleLabel, "Unread, Announcement");

    EXPECT_EQ(presentAnnouncementHistoryRow(rowOf("e", std::nullopt, false, false, false)).title, "Announcement");
}

TEST(AnnouncementHistoryListView, ListsWhatTheFilterKeepsInTheGivenOrder) {
    AnnouncementHistoryListView view;
    view.setRows(mixedRows());
    EXPECT_EQ(shownIDs(view), QStringList({"new#1", "seen#1", "hidden#1", "muted#1"}));
    EXPECT_EQ(listedAccessibleText(view, 0), "Unread, Fresh news");
    EXPECT_EQ(listedAccessibleText(view, 2), "Read, Gone news, hidden");
    view.setFilter(AnnouncementHistoryFilter::unread);
    // "muted" has no readAt either, but being hidden keeps it out of the unread list.
    EXPECT_EQ(shownIDs(view), QStringList({"new#1"}));
    view.setFilter(AnnouncementHistoryFilter::hidden);
    // Hidden rows are listed whether read or not: "hidden" was read, "muted" was not.
    EXPECT_EQ(shownIDs(view), QStringList({"hidden#1", "muted#1"}));
    // The filter shortens the model itself, so two rows remain of four rather than four with some
    // not drawn.
    EXPECT_EQ(view.list()->model()->rowCount(), 2);
    EXPECT_EQ(view.filterButton(AnnouncementHistoryFilter::hidden)->isChecked(), true);
    EXPECT_EQ(view.filterButton(AnnouncementHistoryFilter::all)->isChecked(), false);
}

TEST(AnnouncementHistoryListView, EmptyListsSayWhyForEachFilter) {
    struct Case {
        std::vector<AnnouncementHistoryRow> rows;
        AnnouncementHistoryFilter filter;
        QString description;
    };
    // The last case has a row, but a read one: the unread filter leaves nothing, and the text must
    // be the same as for a list without rows.
    const Case cases[] = {
        {{}, AnnouncementHistoryFilter::all, "Announcements from KORVEL will appear here."},
        {{}, AnnouncementHistoryFilter::unread, "You are up to date."},
        {{}, AnnouncementHistoryFilter::hidden, "You have not hidden any announcements."},
        {{rowOf("seen", std::string("Old news"), true, true, false)}, AnnouncementHistoryFilter::unread, "You are up to date."},
    };
    for (const Case& c : cases) {
        AnnouncementHistoryListView view;
        view.setRows(c.rows);
        view.setFilter(c.filter);
        // The cast below is unchecked, so the placeholder has to be a direct page of the
        // QStackedWidget. That it is the current page shows that the list has given way to it.
        auto* stack = view.placeholder()->parentWidget();
        ASSERT_NE(stack, nullptr);
        EXPECT_EQ(static_cast<QStackedWidget*>(stack)->currentWidget(), view.placeholder());
        EXPECT_EQ(view.placeholderDescription()->text(), c.description);
        QStringList texts;
        QStringList symbols;
        for (QLabel* label : view.placeholder()->findChildren<QLabel*>()) {
            texts << label->text();
            // Labels with plain text give an empty symbol and are skipped, so the comparison below
            // asks for exactly one icon among all the labels.
            if (!SymbolIcon::symbolOf(*label).isEmpty()) symbols << SymbolIcon::symbolOf(*label);
        }
        EXPECT_TRUE(texts.contains("No announcements"));
        EXPECT_EQ(symbols, QStringList({"newspaper"}));
    }
}

TEST(AnnouncementHistoryListView, FilterAndSelectionBelongToTheHost) {
    AnnouncementHistoryListView view;
    view.resize(360, 420);
    view.setRows(mixedRows());
    view.setSelection(QStringLiteral("seen#1"));
    view.show();
    // The view must be laid out on screen before visualRect and the mouse click further down can
    // be relied on.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    // An assertion that ends the test, because front() on an empty list is undefined.
    ASSERT_EQ(view.list()->selectionModel()->selectedIndexes().size(), 1);
    EXPECT_EQ(view.list()->selectionModel()->selectedIndexes().front().row(), 1);

    // The spies are made after the set-up calls, so they record only what happens from here on.
    QSignalSpy filters(&view, &AnnouncementHistoryListView::filterChosen);
    QSignalSpy selections(&view, &AnnouncementHistoryListView::rowSelected);
    EXPECT_EQ(view.filterControl()->accessibleName(), "Filter");
    view.filterButton(AnnouncementHistoryFilter::unread)->click();
    ASSERT_EQ(filters.size(), 1);
    EXPECT_EQ(filters.front().front().value<AnnouncementHistoryFilter>(), AnnouncementHistoryFilter::unread);
    // Until the host sets it, the view keeps the filter it was given.
    EXPECT_EQ(view.filter(), AnnouncementHistoryFilter::all);
    // The click must not leave the "unread" button checked on its own: the buttons follow the
    // filter set by the host, not the last click.
    EXPECT_TRUE(view.filterButton(AnnouncementHistoryFilter::all)->isChecked());

    // The selected row filtered out and back: the selection is never touched or reported.
    view.setFilter(AnnouncementHistoryFilter::unread);
    // "seen#1" is read, so the unread filter drops its row. The view still holds the id, which
    // lets it select row 1 again once the row is back.
    EXPECT_EQ(view.selection(), QStringLiteral("seen#1"));
    view.setFilter(AnnouncementHistoryFilter::all);
    EXPECT_TRUE(selections.isEmpty());
    ASSERT_EQ(view.list()->selectionModel()->selectedIndexes().size(), 1);
    EXPECT_EQ(view.list()->selectionModel()->selectedIndexes().front().row(), 1);

    // The user picks another row: reported by id.
    const QRect third = view.list()->visualRect(view.list()->model()->index(2, 0));
    // The click goes to the viewport because visualRect gives its coordinates. With the filter
    // back at all, index 2 is "hidden#1".
    QTest::mouseClick(view.list()->viewport(), Qt::LeftButton, {}, third.center());
    ASSERT_EQ(selections.size(), 1);
    EXPECT_EQ(selections.front().front().toString(), "hidden#1");
    // As with the filter, the pick is only reported; the selection stays until the host sets a new
    // one.
    EXPECT_EQ(view.selection(), QStringLiteral("seen#1"));
}

TEST(AnnouncementHistoryListView, LongTitlesStopAtTwoLines) {
    const QFont font = AnnouncementPalette::standard().font(KORVELTextStyle::body, KORVELFontWeight::semibold);
    const QString longTitle = QString("A title that goes on and on ").repeated(8);
    // The title is 28 characters repeated 8 times, 224 in all, far too wide for two lines of 200
    // pixels, so the second line has to be cut.
    const QStringList lines = AnnouncementHistoryListView::titleLines(longTitle, font, 200);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines.back().endsWith(QChar(0x2026)));
    // The ellipsis counts towards the width: the text must be shortened enough to leave room for
    // it. The measure holds only with the same font that titleLines was given.
    EXPECT_LE(QFontMetrics(font).horizontalAdvance(lines.back()), 200);
    EXPECT_EQ(AnnouncementHistoryListView::titleLines("Short", font, 200), QStringList({"Short"}));
}

TEST(AnnouncementHistoryListView, Pictures) {
    AnnouncementHistoryListView view;
    std::vector<AnnouncementHistoryRow> rows = mixedRows();
    // The changes spread the visible states over the rows: high priority, already seen, and a
    // wrapped title that is both expired and hidden. Only rows with a record may be changed
    // through record->, and rows[0] has none.
    rows[0].item.priority = AnnouncementPriority::high;
    rows[1].record->firstShownAt = test::announcementDay();
    rows[3].item.title = "A long title that takes more room than one line of the list can give it, so it wraps";
    rows[3].ineligibility = AnnouncementIneligibility::of(AnnouncementIneligibility::Kind::expired);
    view.setRows(rows);
    view.setSelection(QStringLiteral("seen#1"));
    view.resize(340, 380);
    test::saveGrab(view, "announcement-history-list");

    // Gets no rows, so the picture shows the placeholder with the text for the hidden filter, here
    // in the dark preset.
    AnnouncementHistoryListView empty;
    empty.setAnnouncementPalette(AnnouncementPalette::techDark());
    empty.setFilter(AnnouncementHistoryFilter::hidden);
    empty.resize(340, 380);
    test::saveGrab(empty, "announcement-history-empty");
}
