#include "ExportPDF/QtSessionExportPDFWriter.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QString>
#include <QStringList>
#include <QTextLayout>
#include <QTextOption>

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

#include "Export/KORVELSessionExportError.h"
#include "KORVELPlatform/AtomicFile.h"

namespace korvel {

namespace {

constexpr double pageWidth = 612;
constexpr double pageHeight = 792;

// A paragraph longer than this, in UTF-16 units, is laid out a stretch of about this length at a
// time: Qt's line breaking looks ahead to the end of the unbroken run for every line it makes, so
// one layout over a long run without break opportunities takes time quadratic in its length.
constexpr qsizetype stretchLength = 4096;

QFont exportFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    if (font.family().isEmpty()) {
        font = QFont(QStringLiteral("Helvetica"));
    }
    font.setPointSizeF(10);
    return font;
}

std::unique_ptr<QTextLayout> laidOut(const QString& text, const QFont& font, QPaintDevice* device, double width,
                                     std::optional<Qt::LayoutDirection> direction) {
    auto layout = std::make_unique<QTextLayout>(text, font, device);
    QTextOption option;
    // A word wider than the frame (a long link or digest) breaks inside itself instead of
    // running off the page.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    if (direction) option.setTextDirection(*direction);
    layout->setTextOption(option);
    layout->beginLayout();
    double y = 0;
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout->endLayout();
    return layout;
}

// The lines of one paragraph (the text between two line feeds), in order, laid out as they are
// asked for. A long paragraph is laid out a stretch at a time and each stretch's last line is
// laid out again at the start of the next one, so a line never ends where a stretch was cut: the
// lines come out as one layout of the whole paragraph would break them. Every stretch takes the
// paragraph's own direction, whatever its own first letters are.
class ParagraphLines {
public:
    ParagraphLines(const QString& paragraph, const QFont& font, QPaintDevice* device, double width)
        : paragraph_(paragraph), font_(font), device_(device), width_(width) {
        if (paragraph_.size() > stretchLength) direction_ = paragraph_.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
        layOutFrom(0);
    }

    // The line to draw next; invalid once the paragraph is done.
    QTextLine current() const { return index_ < usable_ ? layout_->lineAt(index_) : QTextLine(); }

    void advance() {
        if (++index_ < usable_ || final_) return;
        layOutFrom(next_);
    }

private:
    void layOutFrom(qsizetype start) {
        qsizetype length = stretchLength;
        for (;;) {
            final_ = paragraph_.size() - start <= length;
            if (final_) length = paragraph_.size() - start;
            layout_ = laidOut(start == 0 && final_ ? paragraph_ : paragraph_.mid(start, length), font_, device_, width_, direction_);
            index_ = 0;
            usable_ = layout_->lineCount();
            if (final_) return;
            // The last line may end where the stretch was cut; it is laid out again with what follows.
            if (usable_ > 1) {
                --usable_;
                next_ = start + layout_->lineAt(usable_).textStart();
                return;
            }
            // One line longer than the stretch (marks of no width): a longer stretch.
            length *= 2;
        }
    }

    const QString& paragraph_;
    const QFont& font_;
    QPaintDevice* device_;
    double width_;
    std::optional<Qt::LayoutDirection> direction_;
    std::unique_ptr<QTextLayout> layout_;
    int index_ = 0;
    int usable_ = 0;
    qsizetype next_ = 0;
    bool final_ = true;
};

// Replaces `path` with the finished document: written into a temporary file beside it, each write
// and the flush checked, renamed only when complete. QPdfWriter does not report failed writes of
// its own, so the document is made in memory first. Never replaces what is not a regular file.
void publish(const QByteArray& document, const std::filesystem::path& path) {
    struct stat status {};
    const bool taken = ::lstat(path.c_str(), &status) == 0;
    if ((taken && !S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) || (!taken && errno != ENOENT) || document.isEmpty()) {
        throw KORVELSessionExportError(KORVELSessionExportError::Case::cannotCreatePDF);
    }
    try {
        writeFileAtomically(path, std::string_view(document.constData(), static_cast<std::size_t>(document.size())));
    } catch (const FileError&) {
        throw KORVELSessionExportError(KORVELSessionExportError::Case::cannotCreatePDF);
    }
}

}  // namespace

void QtSessionExportPDFWriter::writePDF(const std::string& text, const std::filesystem::path& path) const {
    const QString content = text.empty() ? QStringLiteral("Empty Session.") : QString::fromStdString(text);
    // Fails early, before any layout, where no file can be made.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    struct stat folderStatus {};
    if (::stat(folder.c_str(), &folderStatus) != 0 || !S_ISDIR(folderStatus.st_mode)) {
        throw KORVELSessionExportError(KORVELSessionExportError::Case::cannotCreatePDF);
    }

    QByteArray document;
    QBuffer buffer(&document);
    if (!buffer.open(QIODevice::WriteOnly)) throw KORVELSessionExportError(KORVELSessionExportError::Case::cannotCreatePDF);
    QPdfWriter writer(&buffer);
    writer.setResolution(72);
    writer.setPageLayout(QPageLayout(QPageSize(QSizeF(pageWidth, pageHeight), QPageSize::Point), QPageLayout::Portrait,
                                     QMarginsF(0, 0, 0, 0), QPageLayout::Point));
    writer.setTitle(QString());
    writer.setCreator(QString());

    QPainter painter;
    if (!painter.begin(&writer)) throw KORVELSessionExportError(KORVELSessionExportError::Case::cannotCreatePDF);
    painter.setPen(QColor::fromRgbF(0.1f, 0.1f, 0.1f));

    // Shaped and ordered by the platform's text layout as it does by default, for every script.
    const QFont font = exportFont();
    const QStringList paragraphs = content.split(QLatin1Char('\n'));

    // Each page shows whole lines from where the previous one stopped. What a page shows is
    // counted in UTF-16 units: its lines' characters and the line feed after each paragraph it
    // finishes. A page that shows nothing would repeat for ever.
    const qsizetype total = content.size();
    qsizetype offset = 0;
    qsizetype paragraph = 0;
    std::optional<ParagraphLines> lines;
    while (true) {
        qsizetype shown = 0;
        double top = 0;
        while (paragraph < paragraphs.size()) {
            if (!lines) lines.emplace(paragraphs[paragraph], font, &writer, frame_.width);
            if (const QTextLine textLine = lines->current(); textLine.isValid()) {
                if (top + textLine.height() > frame_.height) break;
                textLine.draw(&painter, QPointF(frame_.x, frame_.y + top - textLine.y()));
                top += textLine.height();
                shown += textLine.textLength();
                lines->advance();
            }
            if (!lines->current().isValid()) {
                if (paragraph + 1 < paragraphs.size()) ++shown;
                ++paragraph;
                lines.reset();
            }
        }
        if (shown < 1) {
            // The pages drawn so far are kept.
            painter.end();
            publish(document, path);
            throw KORVELSessionExportError(KORVELSessionExportError::Case::cannotPaginatePDF);
        }
        offset += shown;
        if (offset >= total || paragraph >= paragraphs.size()) break;
        writer.newPage();
    }
    if (!painter.end()) throw KORVELSessionExportError(KORVELSessionExportError::Case::cannotCreatePDF);
    publish(document, path);
}

}  // namespace korvel
