#include "ExportPDF/QtSessionExportPDFWriter.h"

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

#include <memory>
#include <vector>

#include "Export/KORVELSessionExportError.h"

namespace korvel {

namespace {

// A regular file with something in it, read without following a link.
bool isWrittenFile(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
}

constexpr double pageWidth = 612;
constexpr double pageHeight = 792;

QFont exportFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    if (font.family().isEmpty()) {
        font = QFont(QStringLiteral("Helvetica"));
    }
    font.setPointSizeF(10);
    // Latin text needs no shaping; without it no ligature glyphs are drawn, so "fi" is read back
    // from the page as the two letters it is, not as one ligature character.
    font.setStyleStrategy(QFont::PreferNoShaping);
    return font;
}

// One paragraph (the text between two line feeds), broken into lines once for all pages.
std::unique_ptr<QTextLayout> laidOut(const QString& paragraph, const QFont& font, QPaintDevice* device, double width) {
    auto layout = std::make_unique<QTextLayout>(paragraph, font, device);
    QTextOption option;
    // A word wider than the frame (a long link or digest) breaks inside itself instead of
    // running off the page.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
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

}  // namespace

void QtSessionExportPDFWriter::writePDF(const std::string& text, const std::filesystem::path& path) const {
    const QString content = text.empty() ? QStringLiteral("Empty Session.") : QString::fromStdString(text);

    QPdfWriter writer(QString::fromStdString(path.string()));
    writer.setResolution(72);
    writer.setPageLayout(QPageLayout(QPageSize(QSizeF(pageWidth, pageHeight), QPageSize::Point), QPageLayout::Portrait,
                                     QMarginsF(0, 0, 0, 0), QPageLayout::Point));
    writer.setTitle(QString());
    writer.setCreator(QString());

    QPainter painter;
    if (!painter.begin(&writer)) throw KORVELSessionExportError(KORVELSessionExportError::Case::cannotCreatePDF);
    painter.setPen(QColor::fromRgbF(0.1f, 0.1f, 0.1f));

    const QFont font = exportFont();
    const QStringList paragraphs = content.split(QLatin1Char('\n'));
    std::vector<std::unique_ptr<QTextLayout>> layouts;
    layouts.reserve(static_cast<std::size_t>(paragraphs.size()));
    for (const QString& paragraph : paragraphs) layouts.push_back(laidOut(paragraph, font, &writer, frame_.width));

    // Each page shows whole lines from where the previous one stopped. What a page shows is
    // counted in UTF-16 units: its lines' characters and the line feed after each paragraph it
    // finishes. A page that shows nothing would repeat for ever.
    const qsizetype total = content.size();
    qsizetype offset = 0;
    std::size_t paragraph = 0;
    int line = 0;
    while (true) {
        qsizetype shown = 0;
        double top = 0;
        while (paragraph < layouts.size()) {
            const QTextLayout& layout = *layouts[paragraph];
            if (line < layout.lineCount()) {
                const QTextLine textLine = layout.lineAt(line);
                if (top + textLine.height() > frame_.height) break;
                textLine.draw(&painter, QPointF(frame_.x, frame_.y + top - textLine.y()));
                top += textLine.height();
                shown += textLine.textLength();
                ++line;
            }
            if (line >= layout.lineCount()) {
                if (paragraph + 1 < layouts.size()) ++shown;
                ++paragraph;
                line = 0;
            }
        }
        if (shown < 1) {
            painter.end();
            throw KORVELSessionExportError(KORVELSessionExportError::Case::cannotPaginatePDF);
        }
        offset += shown;
        if (offset >= total || paragraph >= layouts.size()) break;
        writer.newPage();
    }
    // A write that failed part-way (a full disk) must not pass as a finished document.
    if (!painter.end() || !isWrittenFile(path)) throw KORVELSessionExportError(KORVELSessionExportError::Case::cannotCreatePDF);
}

}  // namespace korvel
