// Writes the two legal PDFs the application ships: the end-user licence agreement and the
// privacy notice. Run through scripts/make-legal-documents, which builds this file against Qt and
// writes into Source/Application/App/Resources/Legal. The PDFs are committed; a change of text is
// a new version, and the policy's digests must be updated with it.
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QAbstractTextDocumentLayout>
#include <QTextDocument>

#include <cstdio>

namespace {

// One PDF to produce. The pointers are borrowed, so they must outlive the call to `write`; string
// literals do. `main` fills the fields by position and all four share one type, so swapping two of
// them still compiles.
struct Document {
    const char* fileName;
    const char* title;
    const char* version;
    const char* body;
};

// HTML in a raw string: quotes need no escaping and line breaks count as spaces, but a closing
// parenthesis directly followed by a double quote would end the literal early.
const char* licenceBody = R"(
<p>This agreement is between you and the KORVEL maintainers. It covers the KORVEL Tessary desktop
application, its runtime program and the resources that ship with them (together, "KORVEL").
By choosing "Accept and Continue" you agree to these terms. If you do not agree, choose
"Quit KORVEL" and do not use the application.</p>
<h3>1. Licence</h3>
<p>You may install and use KORVEL on computers you own or control, for personal or internal
purposes. You may not remove notices of authorship, licences or integrity records from it.</p>
<h3>2. Models and content</h3>
<p>KORVEL runs language models on your computer and can send requests to remote servers you
configure yourself ("Clients"). Model weights are downloaded separately and come under their own
licences, which you accept when you install them. Answers are produced by those models: they may
be wrong, incomplete or offensive, and you are responsible for how you use them.</p>
<h3>3. Your data</h3>
<p>Sessions, attachments, exports and backups stay on your computer unless you send them to a
Client. How KORVEL handles data is described in the KORVEL Privacy Notice.</p>
<h3>4. Age</h3>
<p>You must be at least 18 years old to use KORVEL.</p>
<h3>5. No warranty</h3>
<p>KORVEL is provided "as is", without warranty of any kind. To the extent the law allows, the
KORVEL maintainers are not liable for any loss arising from its use, including lost data.</p>
<h3>6. Changes</h3>
<p>A new version of this agreement is shown before it applies. You keep using KORVEL only after
accepting it.</p>
<p>Questions about this agreement go to the KORVEL maintainers.</p>
)";

// Holds only what follows the heading; `write` puts the title and version above it from the
// `Document` entry.
const char* privacyBody = R"(
<p>This notice says what KORVEL Tessary ("KORVEL") does with your data. KORVEL is local-first:
it has no account, and it sends nothing to the KORVEL maintainers.</p>
<h3>1. What stays on your computer</h3>
<p>Sessions, Notebooks, Folders, attachments, exports, backups, settings and installed models are
stored in your data folder. Diagnostic logs go to the system journal and never contain the
contents of your Sessions.</p>
<h3>2. What leaves your computer</h3>
<ul>
<li>Requests to a Client you configure go to the server you name, with the messages and
attachments of that Session. That server's own privacy terms apply. Private Mode blocks all
Client traffic.</li>
<li>Model downloads ask the model hub for the files of the model you choose.</li>
<li>The announcements feed is fetched from its server; no personal data is sent with it.</li>
</ul>
<h3>3. Credentials</h3>
<p>Client credentials are kept in the keyring of your desktop session, never in plain files.</p>
<h3>4. Your choices</h3>
<p>You can delete Sessions, clear data or reset KORVEL to factory settings at any time from
Settings. A factory reset also removes your recorded consent.</p>
<h3>5. Consent record</h3>
<p>When you accept, KORVEL records which documents you accepted, their versions and digests,
the time and the application version, in your data folder only.</p>
<p>Questions about this notice go to the KORVEL maintainers.</p>
)";

// Lays out one document as rich text and prints it to `folder`. The file name carries no version,
// so a new run replaces the earlier PDF.
bool write(const Document& document, const QString& folder) {
    const QString path = folder + "/" + document.fileName;
    QPdfWriter writer(path);
    writer.setTitle(QString("%1 %2").arg(document.title, document.version));
    writer.setCreator("KORVEL legal document writer");
    // A4 is 210 by 297 mm, so the 20 mm margins leave a text area of 170 by 257 mm.
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(20, 20, 20, 20), QPageLayout::Millimeter);
    // Set before the layout measures anything: at 300 dots per inch, 10.5 point text is 10.5 / 72
    // * 300 = 43.75 pixels high.
    writer.setResolution(300);

    // Declared after `writer` so it is destroyed first; its layout keeps a pointer to the writer.
    QTextDocument text;
    // Lay the text out at the writer's resolution, so point sizes are points on the page.
    text.documentLayout()->setPaintDevice(&writer);
    QFont font("DejaVu Sans");
    font.setPointSizeF(10.5);
    text.setDefaultFont(font);
    // One `arg` call fills all three places in a single pass, so a percent sign and digit inside
    // the body would not be taken for a placeholder.
    text.setHtml(QString("<h1>%1</h1><p><i>Version %2</i></p>%3").arg(document.title, document.version, document.body));
    // The area inside the margins, about 2008 by 3035 pixels. An explicit page size makes `print`
    // keep this pagination; without one it would lay out a copy with margins of its own.
    text.setPageSize(writer.pageLayout().paintRectPixels(writer.resolution()).size());
    text.print(&writer);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Fonts and text layout need this object first. It also removes the options Qt handles itself
    // from `argc`, so the count below sees only what is left.
    QGuiApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    // The argument arrives in the system's local encoding, so folder names outside ASCII need this
    // conversion.
    const QString folder = QString::fromLocal8Bit(argv[1]);
    // The version here is printed under the heading and stored in the PDF title, so it has to
    // change together with the body text.
    const Document documents[] = {
        {"KORVEL_End_User_Licence_Agreement.pdf", "KORVEL End User Licence Agreement", "1.1", licenceBody},
        {"KORVEL_Privacy_Notice.pdf", "KORVEL Privacy Notice", "1.2", privacyBody},
    };
    for (const auto& document : documents) {
        if (!write(document, folder)) return 1;
    }
    return 0;
}
