/*
 * Checks what a user sees around the message composer: attachment summaries, the rows of files to
 * send, the PDF mode row, rejections, guidance lines and the attach button. Most tests fill a
 * SessionViewModelFixture, call make(), and then work inside workspace.onMain; later session edits
 * are made on a copy and passed to update(). Some tests read the view model directly, while others
 * mount real widgets under a KORVELThemedRoot and look them up by object name. Session data lives
 * in the model, while per-session choices such as context strategy, exclusions and PDF mode are
 * reached through the window state, so several tests change one side and read the other.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <clocale>
#include <cmath>
#include <limits>

#include "KORVELCore/Attachments/KORVELMedia.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Support/Artifacts.h"
#include "Support/CompanionDoubles.h"
#include "Views/Appearance/KORVELAppearanceCoordinator.h"
#include "Views/Appearance/KORVELThemedRoot.h"
#include "Views/Shell/StyledLabel.h"
#include "Views/Workspace/AttachmentSummaryText.h"
#include "Views/Workspace/ComposerDetailsView.h"
#include "Views/Workspace/SessionModelStatusText.h"
#include "Views/Workspace/SharedComposer.h"
#include "Workspace/SessionWorkspaceViewModelSupport.h"

using namespace korvel;
using namespace korvel::test;
using Origin = SessionWorkspaceViewModel::FileToSend::Origin;

namespace {

// Starts from textAttachment and overrides just the fields that the summaries read, so the digest
// and id stay whatever that helper gave. Leaving media empty makes the summary fall back to the
// character count, even for an image.
KORVELAcceptedAttachment sized(const std::string& name, KORVELAttachmentFormat format, std::int64_t bytes,
                               std::optional<KORVELMediaMetadata> media = std::nullopt, std::int64_t characters = 0) {
    KORVELAcceptedAttachment value = textAttachment(name);
    value.format = format;
    value.byteCount = bytes;
    value.extractedCharacterCount = characters;
    value.mediaMetadata = std::move(media);
    return value;
}

// Builds a PDF whose page numbers agree with each other: 10 pages, 8 searchable, and pages 9 and
// 10 listed as having no text. Keep the three values in step when changing one, since the coverage
// descriptions are derived from such an attachment.
KORVELAcceptedAttachment pdf(const std::string& name) {
    KORVELAcceptedAttachment value = textAttachment(name);
    value.format = KORVELAttachmentFormat::searchablePDF;
    value.byteCount = 4096;
    value.pageCount = 10;
    value.searchablePageCount = 8;
    value.pagesWithoutSearchableText = std::vector<std::int64_t>{9, 10};
    // Distinct hexadecimal digests: files with one digest travel once.
    static char next = 'a';
    // The static counter survives between calls and across tests. The first call writes 'b', then
    // 'c' up to 'f', after which it wraps to 'a', so six calls in a row give different first
    // characters and a seventh repeats the first.
    value.contentSHA256[0] = next == 'f' ? (next = 'a') : ++next;
    return value;
}

// Sets the process's numeric locale for a scope, when the machine has it.
struct NumericLocale {
    std::string before;
    bool applied = false;
    explicit NumericLocale(const char* name) {
        // Passing nullptr only queries the current locale. The result is copied into a string at
        // once because the next setlocale call may overwrite the buffer it points to.
        before = std::setlocale(LC_NUMERIC, nullptr);
        applied = std::setlocale(LC_NUMERIC, name) != nullptr;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    }
    // Puts LC_NUMERIC back to the saved value, but sets Qt's default to US English rather than to
    // whatever it was before. Tests that run afterwards in the same process therefore start from
    // that default.
    ~NumericLocale() {
        std::setlocale(LC_NUMERIC, before.c_str());
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
};

// Searches the whole widget tree below root, not just direct children, and gives nullptr when no
// widget of type T has that object name. Tests can thus assert on absence as well as presence.
template <class T>
T* find(QWidget& root, const QString& name) {
    return root.findChild<T*>(name);
}

}  // namespace

// Runs one set of expectations twice, first under the process's current locale and then under
// German, where locale-aware formatting would turn "1.50" into "1,50". Identical text in both
// passes shows that the formatting ignores the locale.
TEST(AttachmentSummaryText, SizesAndSummariesReadTheSameInEveryLocale) {
    auto check = [] {
        // The unit is picked from the raw byte count, before rounding. 1,048,575 bytes is one
        // short of a MiB, so it stays in KiB, and 1023.999 rounds up to "1024.0"; one byte more
        // switches to MiB with two decimals.
        EXPECT_EQ(binaryAttachmentSize(1'048'575), "1024.0 KiB");
        EXPECT_EQ(binaryAttachmentSize(1'048'576), "1.00 MiB");
        EXPECT_EQ(binaryAttachmentSize(0), "0.0 KiB");
        EXPECT_EQ(binaryAttachmentSize(2048), "2.0 KiB");
        // A negative count keeps its sign and stays in KiB instead of being clamped to zero.
        EXPECT_EQ(binaryAttachmentSize(-2048), "-2.0 KiB");
        // MiB is the largest unit used, so 5 GiB reads as 5120 MiB. The LL suffix keeps the
        // multiplication in 64 bits; in plain int it would overflow.
        EXPECT_EQ(binaryAttachmentSize(5LL * 1024 * 1024 * 1024), "5120.00 MiB");

        KORVELMediaMetadata image;
        image.pixelWidth = 1920;
        image.pixelHeight = 1080;
        KORVELMediaMetadata audio;
        audio.durationMilliseconds = 12'340;
        // The fraction is dropped, not rounded: 44,100.7 is expected as "44100 Hz".
        audio.sampleRateHz = 44'100.7;
        audio.channelCount = 2;
        KORVELMediaMetadata video;
        video.pixelWidth = 1280;
        video.pixelHeight = 720;
        video.nominalFrameRate = 29.97;
        KORVELMediaMetadata bare;
        // Values that cannot become a sensible number must not reach the text. NaN as a sample
        // rate reads "0 Hz" and an infinite frame rate reads "0.00 fps".
        KORVELMediaMetadata odd;
        odd.sampleRateHz = std::nan("");
        odd.nominalFrameRate = std::numeric_limits<double>::infinity();
        KORVELMediaMetadata huge;
        // Finite, but far beyond the range of any 64-bit integer, where a plain cast would be
        // undefined behaviour. The expected text is "0 Hz", the same as for NaN.
        huge.sampleRateHz = 1e30;
        struct Case {
            KORVELAcceptedAttachment attachment;
            std::string text;
        };
        // The format decides which media fields appear, and a missing one is still printed as
        // "Unknown duration", 0×0 or zero channels. The same odd metadata thus gives an audio line
        // from its sample rate and a video line from its frame rate. Sizes follow the rule above:
        // 3277 / 1024 is 3.2 KiB and 1,572,864 / 1,048,576 is 1.50 MiB.
        const std::vector<Case> cases{
            {sized("a.png", KORVELAttachmentFormat::image, 524'288, image), "Image \u00B7 512.0 KiB \u00B7 1920\u00D71080"},
            {sized("b.m4a", KORVELAttachmentFormat::audio, 1'572'864, audio),
             "Audio \u00B7 1.50 MiB \u00B7 12.34 s \u00B7 44100 Hz \u00B7 2 channel(s)"},
            {sized("c.mov", KORVELAttachmentFormat::video, 8 * 1'048'576, video),
             "Video \u00B7 8.00 MiB \u00B7 Unknown duration \u00B7 1280\u00D7720 \u00B7 29.97 fps"},
            {sized("d.md", KORVELAttachmentFormat::markdown, 3277, std::nullopt, 3127), "Markdown \u00B7 3.2 KiB \u00B7 3127 characters"},
            {sized("e.png", KORVELAttachmentFormat::image, 2048, std::nullopt, 0), "Image \u00B7 2.0 KiB \u00B7 0 characters"},
            {sized("f.mov", KORVELAttachmentFormat::video, 2048, bare), "Video \u00B7 2.0 KiB \u00B7 Unknown duration \u00B7 0\u00D70 \u00B7 0.00 fps"},
            {sized("g.m4a", KORVELAttachmentFormat::audio, 2048, odd), "Audio \u00B7 2.0 KiB \u00B7 Unknown duration \u00B7 0 Hz \u00B7 0 channel(s)"},
            {sized("h.m4a", KORVELAttachmentFormat::audio, 2048, huge), "Audio \u00B7 2.0 KiB \u00B7 Unknown duration \u00B7 0 Hz \u00B7 0 channel(s)"},
            {sized("i.mov", KORVELAttachmentFormat::video, 2048, odd), "Video \u00B7 2.0 KiB \u00B7 Unknown duration \u00B7 0\u00D70 \u00B7 0.00 fps"},
        };
        for (const Case& c : cases) EXPECT_EQ(attachmentSummaryText(c.attachment), c.text) << c.attachment.displayName;
    };
    check();
    NumericLocale german("de_DE.UTF-8");
    check();
}

TEST(ComposerDetails, StatusUsageAndTheRowsOfFilesToSend) {
    // The usage line checked below groups digits as "3,137", which depends on the default QLocale,
    // so the test fixes it instead of relying on what ran earlier.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The status text, by case.
    {
        SessionViewModelFixture f;
        ProviderConnection images = connectionWith("Lab", {choice("vision", false, ProviderImageInputMode::enabled), choice("plain")});
        f.providers->stored = {images};
        f.make();
        f.workspace.onMain([&] {
            SessionWorkspaceViewModel& view = *f.view;
            // With no files and no model there is nothing to say. Once files are pending, the
            // count takes the place of any description of supported input, and the noun follows
            // it: 1 attachment, 3 attachments.
            EXPECT_EQ(view.pendingAttachmentStatus(0, std::nullopt), "");
            EXPECT_EQ(view.pendingAttachmentStatus(1, std::nullopt), "1 attachment ready");
            EXPECT_EQ(view.pendingAttachmentStatus(3, std::nullopt), "3 attachments ready");
            CuratedModel documents;
            // The modalities are listed with document first, yet the text expects "Text,
            // Documents", so the wording keeps its own order and not that of the vector.
            documents.inputModalities = std::vector<KORVELModelInputModality>{KORVELModelInputModality::document, KORVELModelInputModality::text};
            EXPECT_EQ(view.pendingAttachmentStatus(0, documents), "Supported input: Text, Documents");
            KORVELSession client = f.session;
            // Once the Session targets a provider choice, the text depends on that choice's image
            // setting as well as on the modalities. "vision" has image input enabled, while
            // "plain" leads to the hint about Client settings.
            client.providerTarget = KORVELProviderTarget{images.id, "vision", images.version};
            f.update(client);
            EXPECT_EQ(view.pendingAttachmentStatus(0, documents), "Text, documents and images");
            client.providerTarget->modelID = "plain";
            f.update(client);
            EXPECT_EQ(view.pendingAttachmentStatus(0, documents), "Text and documents \u00B7 configure Image input in Client settings");
            // The target stays in the Session but its connection is gone, so the status falls back
            // to the model's modalities. No update() is needed, which shows that the connection is
            // looked up on each call.
            f.providers->stored.clear();
            EXPECT_EQ(view.pendingAttachmentStatus(0, documents), "Supported input: Text, Documents");
            EXPECT_EQ(view.attachRow().status, "");  // no selected model, no files
        });
    }

    // Files: one added by hand and two the full context carries.
    SessionViewModelFixture f;
    const KORVELAcceptedAttachment notes = sized("notes.txt", KORVELAttachmentFormat::plainText, 3277, std::nullopt, 3127);
    KORVELAcceptedAttachment plan = textAttachment("plan.md");
    // Different first characters keep the two stored files from being merged as one, which the
    // count of three files further down relies on.
    plan.contentSHA256[0] = 'a';
    KORVELAcceptedAttachment list = textAttachment("list.md");
    list.contentSHA256[0] = 'b';
    f.session.attachments = {plan, list};
    // An earlier exchange that sent both stored files.
    KORVELTurn earlier = sampleTurn(KORVELTurnRole::user, Date{2}, "Read these");
    KORVELRequestSnapshot sent;
    sent.requestID = earlier.requestID;
    for (const KORVELAcceptedAttachment& stored : {plan, list}) {
        KORVELAttachmentReference reference;
        reference.id = stored.id;
        reference.displayName = stored.displayName;
        sent.attachmentReferences.push_back(reference);
    }
    earlier.requestSnapshot = sent;
    KORVELTurn answer = sampleTurn(KORVELTurnRole::assistant, Date{3});
    answer.requestID = earlier.requestID;
    f.session.turns = {earlier, answer};
    f.make();
    f.workspace.onMain([&] {
        f.selectLocalModel("CM-docs", std::vector<KORVELModelInputModality>{KORVELModelInputModality::text, KORVELModelInputModality::document});
        SessionWorkspaceViewModel& view = *f.view;
        // The strategy brings in the two stored files, while appendAttachments adds notes.txt by
        // hand. That gives the three files expected below, from two different origins.
        f.window->setContextStrategy(KORVELContextStrategy::fullContext, f.session.id);
        f.window->appendAttachments({notes}, f.session.id);
        std::vector<SessionWorkspaceViewModel::FileToSend> files = view.filesToSend();
        ASSERT_EQ(files.size(), 3u);
        EXPECT_EQ(view.attachRow().status, "3 attachments ready");
        const std::optional<SessionWorkspaceViewModel::UsageSummary> usage = view.usageSummary();
        ASSERT_TRUE(usage.has_value());
        // The totals cover all three files whatever their origin. Of the 3,137 characters, 3,127
        // come from notes.txt and the remaining 10 from the two stored files together.
        EXPECT_EQ(usage->line, "3 files \u00B7 3.2 KiB \u00B7 3,137 extracted characters");
        EXPECT_EQ(usage->note, "These are provisional safeguards. Exact token fit is calculated with the selected model when you Send.");

        // Removing the manual file says so; excluding a context-selected one does not.
        const auto manual = std::find_if(files.begin(), files.end(), [](const auto& file) { return file.origin == Origin::manual; });
        ASSERT_NE(manual, files.end());
        view.removeOrExclude(*manual);
        EXPECT_EQ(f.window->attachmentNotice(), "notes.txt was removed from the next request. Its managed Session copy was retained.");
        // Cleared so that the later check for an empty notice proves that excluding a file writes
        // none, rather than finding the old text.
        f.window->attachmentNotice.set(std::nullopt);
        files = view.filesToSend();
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files[0].origin, Origin::fullContext);
        EXPECT_EQ(view.exclusionRowText(), std::nullopt);
        // Both calls use entries of the list read earlier, so excluding the first does not shift
        // the second.
        view.removeOrExclude(files[0]);
        view.removeOrExclude(files[1]);
        EXPECT_EQ(f.window->attachmentNotice(), std::nullopt);
        EXPECT_TRUE(view.filesToSend().empty());
        EXPECT_EQ(view.usageSummary(), std::nullopt);
        EXPECT_EQ(view.exclusionRowText(), "2 context-selected file(s) excluded from this request");
        f.window->setContextStrategy(KORVELContextStrategy::noMemory, f.session.id);
        EXPECT_EQ(view.exclusionRowText(), std::nullopt) << "no memory hides the row";
        // Switching to no memory hides the row but keeps the two exclusions. They count again when
        // full context returns, until restoreExcludedFiles clears them.
        EXPECT_EQ(f.window->excludedAutomaticAttachmentIDs(f.session.id).size(), 2u);
        f.window->setContextStrategy(KORVELContextStrategy::fullContext, f.session.id);
        view.restoreExcludedFiles();
        EXPECT_TRUE(f.window->excludedAutomaticAttachmentIDs(f.session.id).empty());
        // Restoring brings back the two context files only; notes.txt was removed, not excluded,
        // and stays out.
        EXPECT_EQ(view.filesToSend().size(), 2u);

        // A Client Session's safeguard note.
        KORVELSession client = f.session;
        client.providerTarget = KORVELProviderTarget{UUID::random(), "gpt", UUID::random()};
        f.update(client);
        if (const auto clientUsage = view.usageSummary()) {
            EXPECT_EQ(clientUsage->note,
                      "Provider limits apply. Image token usage varies by provider; no exact remote token-fit check is available.");
        }
    });
}

TEST(ComposerDetails, ThePDFModeRowOnlyForThePinnedModelWithAPDF) {
    SessionViewModelFixture f;
    f.make();
    f.workspace.onMain([&] {
        SessionWorkspaceViewModel& view = *f.view;
        const KORVELAcceptedAttachment report = pdf("report.pdf");
        const KORVELAcceptedAttachment scan = pdf("scan.pdf");
        // Both PDFs are present from the start, so in the steps below the selected model alone
        // decides whether the row appears.
        f.window->appendAttachments({report, scan}, f.session.id);
        // Another model, then the pinned one at another revision: no row.
        f.selectLocalModel("CM-docs", std::vector<KORVELModelInputModality>{KORVELModelInputModality::text, KORVELModelInputModality::document});
        EXPECT_EQ(view.pdfModeRow(), std::nullopt);
        CuratedModel native = f.workspace.localModels->addInstalled(KORVELNativePDFPolicy::modelID, "rev-other");
        KORVELSession changed = f.session;
        changed.selectedModelID = native.id;
        // The right model ID at a different revision is not enough; the row needs both to match
        // the policy.
        changed.selectedModelRevision = "rev-other";
        f.update(changed);
        EXPECT_EQ(view.pdfModeRow(), std::nullopt);

        CuratedModel pinned = f.workspace.localModels->addInstalled(KORVELNativePDFPolicy::modelID, KORVELNativePDFPolicy::revision);
        pinned.inputModalities = std::vector<KORVELModelInputModality>{KORVELModelInputModality::text, KORVELModelInputModality::document};
        pinned.contextWindowTokens = 8192;
        // addInstalled hands back a copy, so the modalities and context window set on it must be
        // written into the catalogue. This replaces the last entry, which has to be the one just
        // added.
        f.workspace.localModels->catalogueValue->models.back() = pinned;
        changed.selectedModelRevision = KORVELNativePDFPolicy::revision;
        f.update(changed);
        std::optional<SessionWorkspaceViewModel::PDFModeRow> row = view.pdfModeRow();
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->mode, KORVELPDFProcessingMode::automatic);
        EXPECT_TRUE(row->isEnabled);
        // One coverage line per PDF, in the order in which they were appended.
        ASSERT_EQ(row->coverageLines.size(), 2u);
        EXPECT_EQ(row->coverageLines[0], "report.pdf: " + report.pdfCoverageDescription(KORVELPDFProcessingMode::automatic));

        // "Visual" changes every line and is kept for the Session across a switch and back.
        view.setPDFProcessingMode(KORVELPDFProcessingMode::visual);
        // The row is a value built at the time of the call, so it must be read again after the
        // mode changes.
        row = view.pdfModeRow();
        EXPECT_EQ(row->coverageLines[0], "report.pdf: " + report.pdfCoverageDescription(KORVELPDFProcessingMode::visual));
        EXPECT_EQ(row->coverageLines[1], "scan.pdf: " + scan.pdfCoverageDescription(KORVELPDFProcessingMode::visual));
        const KORVELSession shown = f.session;
        // The old view is destroyed before the selection moves away and back, and a fresh one is
        // built for the same Session. The mode can only survive because it is held outside the
        // view, in the window state.
        f.view.reset();
        f.window->selectedSessionID.set(UUID::random());
        f.window->selectedSessionID.set(shown.id);
        f.view = std::make_unique<SessionWorkspaceViewModel>(f.model(), *f.window, shown, f.workspace.defaults);
        EXPECT_EQ(f.view->pdfModeRow()->mode, KORVELPDFProcessingMode::visual);
        // While attachments are being prepared for a send, the row stays visible but can't be
        // changed.
        f.view->state.isPreparingAttachmentsForSend = true;
        EXPECT_FALSE(f.view->pdfModeRow()->isEnabled);
    });
}

TEST(ComposerDetails, RejectionsAreDismissedAllAtOnceOrOneByOne) {
    SessionViewModelFixture f;
    const KORVELRejectedAttachment big{UUID::random(), "big.bin", KORVELAttachmentReason::perFileBytesLimit, "The file is too large."};
    // The second and third rejections share a reason and message, so dismissing one must go by its
    // id and not by its text.
    const KORVELRejectedAttachment second{UUID::random(), "b.bin", KORVELAttachmentReason::binaryContent, "Binary files are not supported."};
    const KORVELRejectedAttachment third{UUID::random(), "c.bin", KORVELAttachmentReason::binaryContent, "Binary files are not supported."};
    f.session.attachmentRejections = {big, second, third};
    f.make();
    f.workspace.onMain([&] {
        TemporaryFolder folder;
        KORVELAppearanceCoordinator appearance{std::make_shared<JSONFileUserDefaults>(folder / "defaults.json")};
        // No variable here owns the view. It sits in root's object tree, where the name lookups
        // find it, and is destroyed with root, before the appearance and folder declared earlier.
        auto* details = new ComposerDetailsView(*f.view);
        KORVELThemedRoot root(appearance, true, details);
        root.resize(640, 400);
        // isVisible is true only when a widget and its ancestors are shown, so the root must be
        // shown and its events processed before visibility is checked.
        root.show();
        QApplication::processEvents();
        const QString panel = QStringLiteral("attachment-rejections-") + QString::fromStdString(f.session.id.uuidString());
        ASSERT_NE(find<QWidget>(root, panel), nullptr);
        EXPECT_TRUE(find<QWidget>(root, panel)->isVisible());
        bool reasonShown = false;
        for (QLabel* label : root.findChildren<QLabel*>()) reasonShown |= label->text() == "Reason: PER_FILE_BYTES_LIMIT";
        EXPECT_TRUE(reasonShown);

        // One dismissal keeps the others in order.
        auto* dismiss = find<QToolButton>(root, QStringLiteral("dismiss-attachment-rejection-") + QString::fromStdString(second.id.uuidString()));
        ASSERT_NE(dismiss, nullptr);
        EXPECT_EQ(dismiss->toolTip(), "Dismiss rejection for b.bin");
        EXPECT_EQ(dismiss->accessibleName(), "Dismiss attachment rejection for b.bin");
        dismiss->click();
        // A reference into the model's own Session, read straight away. The later checks look the
        // Session up again because further clicks can change or replace it.
        const std::vector<KORVELRejectedAttachment>& left = f.model().findSession(f.session.id)->attachmentRejections;
        ASSERT_EQ(left.size(), 2u);
        EXPECT_EQ(left[0].id, big.id);
        EXPECT_EQ(left[1].id, third.id);

        // A refused edit leaves them; "Dismiss All" clears them.
        auto* all = find<QPushButton>(root, "dismiss-all-attachment-rejections");
        ASSERT_NE(all, nullptr);
        // With maintenance in progress the click is refused and both remaining rejections stay.
        // The same button works once the flag is off, so the flag was the only obstacle.
        f.model().isDataMaintenanceInProgress.set(true);
        all->click();
        EXPECT_EQ(f.model().findSession(f.session.id)->attachmentRejections.size(), 2u);
        f.model().isDataMaintenanceInProgress.set(false);
        all->click();
        EXPECT_TRUE(f.model().findSession(f.session.id)->attachmentRejections.empty());
        // The edit went to the model, so the view is handed the updated Session here before the
        // panel is expected to disappear.
        f.view->setSession(*f.model().findSession(f.session.id));
        QApplication::processEvents();
        EXPECT_FALSE(find<QWidget>(root, panel)->isVisible());
    });
}

TEST(ComposerGuidance, EachRuleAloneAndTheirOrder) {
    // Archived wins over a busy other Session.
    {
        SessionViewModelFixture f;
        f.session.isArchived = true;
        f.make();
        f.workspace.onMain([&] {
            // The entry is keyed by a random Session ID, which makes another Session look busy
            // without touching the one under test.
            f.model().pendingSessionSubmissions.modify([&](auto& map) {
                map.insert_or_assign(UUID::random(), PendingSessionSubmission{UUID::random(), "busy", Date{1}, "CM", std::nullopt});
            });
            ASSERT_TRUE(f.model().hasActiveRequestInAnotherSessionThan(f.session.id));
            // The extra parentheses are needed because the commas inside the braces would
            // otherwise split the macro's arguments.
            EXPECT_EQ(f.view->composerGuidance(), (SessionWorkspaceViewModel::GuidanceLine{"Restore this Session to continue.",
                                                                                           "arrow.uturn.backward.circle",
                                                                                           "archived-session-guidance"}));
            KORVELSession restored = f.session;
            // The other Session's request is still pending. Restoring this one brings its message
            // out, which shows that it was masked before and not absent.
            restored.isArchived = false;
            f.update(restored);
            EXPECT_EQ(f.view->composerGuidance(),
                      (SessionWorkspaceViewModel::GuidanceLine{
                          "Another Session has an active request. Wait for it to finish or stop it before sending here.", "hourglass",
                          "another-session-local-request-guidance"}));
        });
    }
    // A Client Session: Private Mode first, then the connection.
    {
        SessionViewModelFixture f;
        ProviderConnection lab = connectionWith("Lab", {choice("m1")});
        f.providers->stored = {lab};
        f.session.providerTarget = KORVELProviderTarget{lab.id, "m1", lab.version};
        f.make();
        f.workspace.onMain([&] {
            EXPECT_EQ(f.view->composerGuidance()->text, "Lab \u00B7 m1");
            EXPECT_EQ(f.view->composerGuidance()->symbol, "network");
            // The model name survives because it comes from the Session's own target; only the
            // connection's name is lost.
            f.providers->stored.clear();
            EXPECT_EQ(f.view->composerGuidance()->text, "Unavailable connection \u00B7 m1");
            // The connection is still missing at this point, so seeing the Private Mode text
            // proves that this rule is tested first. Whether a preferred Local model exists then
            // picks between the two wordings.
            f.workspace.privateMode->enabled = true;
            EXPECT_EQ(f.view->composerGuidance()->text, "Private Mode \u00B7 No Local model available");
            EXPECT_EQ(f.view->composerGuidance()->symbol, "checkmark.shield.fill");
            f.workspace.localModels->preferred = f.workspace.localModels->addInstalled("CM-local", "rev-1");
            EXPECT_EQ(f.view->composerGuidance()->text, "Private Mode \u00B7 Preparing default Local model");
            f.workspace.privateMode->enabled = false;
        });
    }
    // A Local Session: no model, then a model that is idle, waiting or loaded.
    {
        SessionViewModelFixture f;
        f.make();
        f.workspace.onMain([&] {
            EXPECT_EQ(f.view->composerGuidance(),
                      (SessionWorkspaceViewModel::GuidanceLine{"Install a model in Settings > Models, then select it above.", "shippingbox",
                                                               "choose-local-model-guidance"}));
            const CuratedModel selected = f.selectLocalModel("CM-local");
            EXPECT_EQ(f.view->composerGuidance(), std::nullopt) << "idle";
            LocalRequestQueueRecord record;
            record.sessionID = f.session.id;
            record.requestID = UUID::random();
            record.modelID = selected.id;
            record.position = 2;
            // Only the queue record is set; the phase is derived from it by requestPhase. An idle
            // Session with a model selected shows no guidance, so the line below has to come from
            // this record.
            f.model().requestQueueRecordsBySession.modify([&](auto& map) { map.insert_or_assign(f.session.id, record); });
            const SessionRequestPhase phase = f.model().requestPhase(f.session.id);
            if (phase.kind == SessionRequestPhase::Case::waiting) {
                ASSERT_TRUE(f.view->composerGuidance().has_value());
                // The expected text is computed by the shared helper from the same model and
                // phase. This pins which text the guidance shows, not its wording.
                EXPECT_EQ(f.view->composerGuidance()->text, sessionModelStatusText(selected, phase));
                EXPECT_EQ(f.view->composerGuidance()->symbol, "clock");
            } else {
                // Fails the test outright if the record gives some other phase, since otherwise
                // the checks above would be skipped without notice.
                ADD_FAILURE() << "the queue record did not make the Session wait";
            }
        });
    }
}

TEST(SharedComposer, PictureOfFilesARejectionThePDFRowAndGuidanceAndTheKeyboardReachesAttach) {
    SessionViewModelFixture f;
    f.session.attachmentRejections = {
        KORVELRejectedAttachment{UUID::random(), "archive.zip", KORVELAttachmentReason::perFileBytesLimit, "The file is larger than 64 MiB."}};
    f.make();
    f.workspace.onMain([&] {
        TemporaryFolder folder;
        KORVELAppearanceCoordinator appearance{std::make_shared<JSONFileUserDefaults>(folder / "defaults.json")};
        CuratedModel pinned = f.workspace.localModels->addInstalled(KORVELNativePDFPolicy::modelID, KORVELNativePDFPolicy::revision);
        pinned.displayName = "BrightArc";
        pinned.inputModalities = std::vector<KORVELModelInputModality>{KORVELModelInputModality::text, KORVELModelInputModality::document};
        pinned.contextWindowTokens = 8192;
        // As in the PDF mode test, the edited copy must replace the last catalogue entry, or the
        // composer would read the model without its new name and modalities.
        f.workspace.localModels->catalogueValue->models.back() = pinned;
        KORVELSession changed = f.session;
        changed.selectedModelID = pinned.id;
        changed.selectedModelRevision = KORVELNativePDFPolicy::revision;
        f.update(changed);
        f.window->appendAttachments({pdf("report.pdf"), sized("notes.md", KORVELAttachmentFormat::markdown, 3277, std::nullopt, 3127)},
                                    f.session.id);
        f.window->attachmentNotice.set(std::string("todo.txt was removed from the next request. Its managed Session copy was retained."));
        // Another Session is busy, so the guidance line speaks.
        f.model().pendingSessionSubmissions.modify([&](auto& map) {
            map.insert_or_assign(UUID::random(), PendingSessionSubmission{UUID::random(), "busy", Date{1}, "CM", std::nullopt});
        });
        auto* composer = new SharedComposer(*f.view);
        KORVELThemedRoot root(appearance, true, composer);
        root.resize(760, 640);
        root.show();
        QApplication::processEvents();
        saveGrab(root, "composer");
        // The guidance widget's object name changes with the rule that produced it, so finding
        // this name shows which rule won.
        ASSERT_NE(find<QWidget>(root, "another-session-local-request-guidance"), nullptr);
        EXPECT_TRUE(composer->guidance()->isVisible());

        EXPECT_NE(find<QWidget>(root, "pending-attachment-usage"), nullptr);
        EXPECT_TRUE(find<QWidget>(root, "pdf-processing-mode-row")->isVisible());
        // The picker must keep to its maximum width even though the window is 760 wide.
        EXPECT_LE(find<QWidget>(root, "pdf-processing-mode")->width(), 360);
        EXPECT_TRUE(find<QWidget>(root, "attachment-notice")->isVisible());
        for (const auto& file : f.view->filesToSend()) {
            EXPECT_NE(find<QWidget>(root, QStringLiteral("file-to-send-") + QString::fromStdString(file.id().uuidString())), nullptr);
        }
        bool manual = false;
        for (QLabel* label : root.findChildren<QLabel*>()) manual |= label->text() == "Added manually";
        EXPECT_TRUE(manual);

        // "Visual" from the picker reaches the window state and every coverage line.
        QAbstractButton* visual = composer->details()->pdfModes()->button(static_cast<int>(KORVELPDFProcessingMode::visual));
        visual->click();
        EXPECT_EQ(f.window->pdfProcessingMode(f.session.id), KORVELPDFProcessingMode::visual);

        // Keyboard: Tab reaches "Attach Files" and Space asks for the file chooser.
        QPushButton* attach = composer->details()->attachButton();
        // A disabled button would ignore the key press, so this is settled first. Focus is given
        // with the Tab reason, and Space then clicks a focused QPushButton on release.
        ASSERT_TRUE(attach->isEnabled());
        attach->setFocus(Qt::TabFocusReason);
        QTest::keyClick(attach, Qt::Key_Space);
        EXPECT_TRUE(f.window->showsAttachmentImporter());

        // Archived: the notice first, the contents off.
        KORVELSession archived = f.session;
        archived.isArchived = true;
        f.update(archived);
        QApplication::processEvents();
        EXPECT_TRUE(find<QWidget>(root, "archived-session-read-only")->isVisible());
        // The pointer was taken before the update, so the view has to keep the same button and
        // disable it rather than build a new one.
        EXPECT_FALSE(attach->isEnabled());
        // The other Session is still busy, yet the archived guidance replaces that line, following
        // the same order as in the view model's own test.
        ASSERT_NE(find<QWidget>(root, "archived-session-guidance"), nullptr);
        EXPECT_EQ(composer->guidanceText()->text(), "Restore this Session to continue.");
    });
}

TEST(ComposerDetails, AttachFilesAsksForTheChooserOnlyWhereFilesCanBeImported) {
    // The companion closes its message options first.
    {
        SessionViewModelFixture f;
        auto companion = std::make_shared<RecordingCompanion>();
        // Set before make() so that the collaborators are in place when the model is built. One
        // recording object plays both roles as well as the view's companion state, so the three
        // agree.
        f.configure = [&](WorkspaceModel::Collaborators& c) {
            c.companionDesktopState = companion;
            c.companionModelChoice = companion;
        };
        f.given.presentation = SessionWorkspaceViewModel::Presentation::companion;
        f.given.companionState = companion.get();
        f.make();
        f.workspace.onMain([&] {
            companion->conversation = f.session.id;
            companion->windowSession = f.session.id;
            // Opened on purpose, so the check after attachFiles shows that the call closed it
            // while also asking for the importer.
            f.view->state.isCompanionDetailsPresented = true;
            f.view->attachFiles();
            EXPECT_FALSE(f.view->state.isCompanionDetailsPresented);
            EXPECT_TRUE(f.window->showsAttachmentImporter());
        });
    }
    // Archived, importing or without a service that imports: off.
    SessionViewModelFixture f;
    f.make();
    f.workspace.onMain([&] {
        EXPECT_TRUE(f.view->attachRow().isEnabled);
        // Each condition is switched on alone and undone before the next, so a disabled row can be
        // traced to one cause. Archiving comes last and is left in place.
        f.view->state.isImportingAttachments = true;
        EXPECT_FALSE(f.view->attachRow().isEnabled);
        EXPECT_TRUE(f.view->attachRow().isImporting);
        f.view->state.isImportingAttachments = false;
        f.imports->available = false;
        EXPECT_FALSE(f.view->attachRow().isEnabled);
        f.imports->available = true;
        KORVELSession archived = f.session;
        archived.isArchived = true;
        f.update(archived);
        EXPECT_FALSE(f.view->attachRow().isEnabled);
    });
}
