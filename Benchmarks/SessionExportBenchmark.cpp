// A portable Session export against the file work it cannot avoid, in one run:
// - E: the export of a Session as Markdown + HTML (documents, attachment copies, schema, note,
//   manifest, both checks);
// - L: the same files written with writeFileAtomically into a sibling folder, each read back and
//   hashed twice, and manifest.json parsed three times with nlohmann.
// Sizes: 4,000 turns (2,000 requests, 1 KiB texts with "<", "&" and a fence, 1 KiB sent text per
// snapshot, 20 attachments of 1 MiB) and its first 400 turns (2 attachments). Medians of 3.
// Required: E(4,000) ≤ 5 × L(4,000), and E per output byte at 4,000 ≤ 1.5 × at 400. Then PDF only
// at both sizes: pages and ms per page; per page at 4,000 ≤ 1.5 × at 400.
// Usage: SessionExportBenchmark [folder, default $TMPDIR or /tmp]
#include <unistd.h>

#include <QGuiApplication>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Attachments/KORVELManagedAttachmentStorage.h"
#include "Export/KORVELSessionExport.h"
#include "ExportPDF/QtSessionExportPDFWriter.h"
#include "KORVELPDF/PDFDocument.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/SHA256.h"

namespace {

namespace fs = std::filesystem;
using namespace korvel;
using Clock = std::chrono::steady_clock;

// Each request becomes a user turn and an assistant turn. The "4000" and "400" in the printed
// labels are literals, so they must be changed together with this count.
constexpr int requestCount = 2000;
constexpr int attachmentEvery = 100;  // requests 0, 100, …: 20 in all, 2 among the first 200
constexpr std::size_t attachmentBytes = 1u << 20;

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes its own copy, so the caller's order survives the sort. Three values give the middle one at
// index 1; an even count would give the upper of the two middle values. The list must not be
// empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The seed goes into the first line, so different seeds give different texts. The filler loop
// overshoots and the resize cuts to exactly 1,024 bytes; as the text is all ASCII, the cut cannot
// split a character.
std::string kibText(int seed) {
    std::string text = "Beans & <peas> " + std::to_string(seed) + "\n```\nlet x = 1 < 2 && 3;\n```\n";
    while (text.size() < 1024) text += "Runner beans climb & twine <up> the poles. ";
    text.resize(1024);
    return text;
}

// Besides returning the session, this writes the attachment files below `storage`. The export
// service must be configured with the same folder, because the session itself holds only
// references to them.
KORVELSession makeSession(const fs::path& storage) {
    KORVELSession session;
    session.id = UUID::random();
    session.title = "Garden plan / 2025";
    const Date start = *Date::parseISO8601("2025-01-02T03:04:05Z");
    session.createdAt = start;
    session.updatedAt = start;
    std::string attachment(attachmentBytes, '\0');
    // Fills the buffer with lowercase letters, shifting the repeating pattern by one every 997
    // bytes: index 0 gives 'a', index 1 gives 'h', and index 997 gives 'm' where the unshifted
    // pattern would give 'l'.
    for (std::size_t i = 0; i < attachment.size(); ++i) attachment[i] = static_cast<char>('a' + (i * 7 + i / 997) % 26);
    for (int r = 0; r < requestCount; ++r) {
        const UUID requestID = UUID::random();
        // Requests start ten seconds apart and each answer completes four seconds in, so the turns
        // stay in time order without overlapping.
        const Date at = start.addingSeconds(r * 10.0);
        KORVELRequestSnapshot snapshot =
            KORVELRequestSnapshot::directTextNoMemory(requestID, at, "CM-SEED", "r1", kibText(r), 512, std::nullopt);
        // The sent text uses the next seed, so it differs from the prompt in the same snapshot;
        // the answer below uses the seed after that.
        snapshot.transmittedText = kibText(r + 1);
        if (r % attachmentEvery == 0) {
            KORVELAttachmentReference reference;
            reference.id = UUID::random();
            reference.displayName = "notes-" + std::to_string(r) + ".txt";
            // The one buffer is reused, and only its first byte changes, from 'A' for request 0 to
            // 'T' for request 1900. That gives each attachment its own hash, so the byte has to be
            // set before hashing and storing.
            attachment[0] = static_cast<char>('A' + r / attachmentEvery);
            reference.contentSHA256 = SHA256::hex(attachment);
            reference.transmissionState = KORVELAttachmentReference::transmitted;
            KORVELManagedAttachmentStorage::writeManagedCopy(storage, session.id, reference.id, reference.displayName, attachment);
            snapshot.attachmentReferences.push_back(reference);
        }
        KORVELTurn user;
        user.id = UUID::random();
        user.requestID = requestID;
        user.role = KORVELTurnRole::user;
        user.text = kibText(r);
        user.modelID = "CM-SEED";
        user.modelRevision = "r1";
        user.createdAt = at;
        user.requestSnapshot = snapshot;
        // The copy keeps the request ID, model, creation time and snapshot, attachment references
        // included, so both turns belong to the same request. It has to be taken before `user` is
        // moved into the session.
        KORVELTurn assistant = user;
        assistant.id = UUID::random();
        assistant.role = KORVELTurnRole::assistant;
        assistant.text = kibText(r + 2);
        assistant.completedAt = at.addingSeconds(4);
        session.turns.push_back(std::move(user));
        session.turns.push_back(std::move(assistant));
    }
    return session;
}

// The times are medians over the rounds, while the byte count is that of the last round.
struct Measured {
    double exportSeconds = 0;
    double limitSeconds = 0;
    std::uint64_t outputBytes = 0;
};

// Every regular file below `folder`, relative.
std::vector<fs::path> filesBelow(const fs::path& folder) {
    // Relative paths let `limitFor` rebuild the same layout below another folder.
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), folder));
    }
    return files;
}

double limitFor(const fs::path& exportDirectory, const fs::path& sibling) {
    std::vector<std::pair<fs::path, std::string>> contents;
    // All contents are loaded before the clock starts, so reading the export is not charged to the
    // limit. The folders are made beforehand for the same reason; an export with files in some
    // other subfolder would need it created here too.
    for (const fs::path& relative : filesBelow(exportDirectory)) contents.emplace_back(relative, readWholeFile(exportDirectory / relative));
    fs::create_directories(sibling / "attachments");
    fs::create_directories(sibling / "artifacts");
    const auto start = Clock::now();
    for (const auto& [relative, bytes] : contents) {
        writeFileAtomically(sibling / relative, bytes, 0644);
        for (int pass = 0; pass < 2; ++pass) {
            const std::string read = readWholeFile(sibling / relative);
            // Storing a result in a volatile keeps the compiler from dropping the hashing as
            // unused work.
            volatile char sink = SHA256::hex(read)[0];
            (void)sink;
        }
    }
    const std::string manifest = readWholeFile(sibling / "manifest.json");
    for (int pass = 0; pass < 3; ++pass) {
        volatile std::size_t sink = JSON::parse(manifest).size();
        (void)sink;
    }
    return seconds(start);
}

// Each round exports into its own parent folder and then at once times the plain file work on that
// round's output, so both sides of the ratio cover the same bytes under similar machine load.
Measured measure(const KORVELSessionExportService& service, const KORVELSession& session, const fs::path& out,
                 const std::set<KORVELSessionExportFormat>& formats) {
    std::vector<double> exports;
    std::vector<double> limits;
    Measured measured;
    for (int round = 0; round < 3; ++round) {
        const fs::path parent = out / ("round-" + std::to_string(round));
        fs::create_directories(parent);
        const auto start = Clock::now();
        const KORVELSessionExportResult result =
            service.exportSession(session, parent, std::nullopt, std::string("Garden"), formats, Date::now());
        // The time is taken before the output is walked, so summing file sizes does not count as
        // export time.
        exports.push_back(seconds(start));
        // Reset in each round; otherwise the total would cover three exports while the time covers
        // one.
        measured.outputBytes = 0;
        for (const fs::path& relative : filesBelow(result.exportDirectory)) {
            measured.outputBytes += fs::file_size(result.exportDirectory / relative);
        }
        limits.push_back(limitFor(result.exportDirectory, parent / "limit"));
    }
    measured.exportSeconds = median(exports);
    measured.limitSeconds = median(limits);
    return measured;
}

// Returns 0 when the file does not open as a PDF. The span only views `bytes`, which therefore
// stays alive for as long as the document is in use.
std::int64_t pagesOf(const fs::path& pdfPath) {
    const std::string bytes = readWholeFile(pdfPath);
    const auto document = pdf::PDFDocument::open(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return document ? document->pageCount() : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Qt reads this when the application object is constructed, so it must be set first. The
    // offscreen platform needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt is shown only the program name, which keeps it from interpreting the folder argument. It
    // holds a reference to this variable, so the variable must outlive `application`.
    int qtArgc = 1;
    QGuiApplication application(qtArgc, argv);
    const char* tmp = std::getenv("TMPDIR");
    // The process ID keeps simultaneous runs apart and gives the final cleanup a folder belonging
    // to this run alone.
    const fs::path base =
        fs::path(argc > 1 ? argv[1] : (tmp ? tmp : "/tmp")) / ("korvel-session-export-benchmark-" + std::to_string(::getpid()));
    const fs::path storage = base / "Storage";
    fs::create_directories(storage);

    const KORVELSession large = makeSession(storage);
    // The copy keeps the session ID and attachment IDs, so its references still point at the files
    // already stored for the large session.
    KORVELSession small = large;
    small.turns.resize(400);

    KORVELSessionExportService::Configuration configuration;
    configuration.managedStorageRoot = storage;
    configuration.pdfWriter = std::make_shared<QtSessionExportPDFWriter>();
    const KORVELSessionExportService service(configuration);
    const std::set<KORVELSessionExportFormat> documents{KORVELSessionExportFormat::markdown, KORVELSessionExportFormat::html};

    const Measured big = measure(service, large, base / "large", documents);
    const Measured little = measure(service, small, base / "small", documents);
    const auto report = [](const char* name, const Measured& m) {
        std::printf("%s: %llu output bytes, export %.3f s, limit %.3f s, export/limit %.2f, %.2f ns per output byte\n", name,
                    static_cast<unsigned long long>(m.outputBytes), m.exportSeconds, m.limitSeconds, m.exportSeconds / m.limitSeconds,
                    m.exportSeconds * 1e9 / static_cast<double>(m.outputBytes));
    };
    report("4000 turns", big);
    report(" 400 turns", little);
    const double limitRatio = big.exportSeconds / big.limitSeconds;
    // Compares time per byte, so export time that grows in step with output gives about 1. Ten
    // times the bytes in twenty times the time would give 2.0 and miss the limit.
    const double growth = (big.exportSeconds / static_cast<double>(big.outputBytes)) /
                          (little.exportSeconds / static_cast<double>(little.outputBytes));
    std::printf("export/limit at 4000: %.2f (required <= 5); per-byte time 4000/400: %.2f (required <= 1.5)\n", limitRatio, growth);
    bool ok = limitRatio <= 5 && growth <= 1.5;

    double perPage[2] = {0, 0};
    // Index 0 is the large session and index 1 the small one; the labels and the final ratio rely
    // on this order.
    const KORVELSession* sessions[2] = {&large, &small};
    for (int i = 0; i < 2; ++i) {
        std::vector<double> times;
        std::int64_t pages = 0;
        for (int round = 0; round < 3; ++round) {
            const fs::path parent = base / ("pdf-" + std::to_string(i) + "-" + std::to_string(round));
            fs::create_directories(parent);
            const auto start = Clock::now();
            const KORVELSessionExportResult result = service.exportSession(*sessions[i], parent, std::nullopt, std::nullopt,
                                                                           {KORVELSessionExportFormat::pdf}, Date::now());
            // Recorded before the pages are counted, so reopening the PDF is not part of the
            // export time.
            times.push_back(seconds(start));
            pages = pagesOf(result.pdfURL);
        }
        // The lower bound of 1 avoids dividing by zero when no pages were counted. A median of 1.2
        // s over 300 pages gives 4 ms per page.
        perPage[i] = median(times) * 1000 / static_cast<double>(std::max<std::int64_t>(pages, 1));
        std::printf("PDF %s turns: %lld pages, %.1f ms, %.2f ms per page\n", i == 0 ? "4000" : " 400",
                    static_cast<long long>(pages), median(times) * 1000, perPage[i]);
    }
    std::printf("per-page time 4000/400: %.2f (required <= 1.5)\n", perPage[0] / perPage[1]);
    ok = ok && perPage[0] / perPage[1] <= 1.5;

    fs::remove_all(base);
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    // A missed limit gives exit status 1, so a calling script can detect it without reading the
    // output.
    return ok ? 0 : 1;
}
