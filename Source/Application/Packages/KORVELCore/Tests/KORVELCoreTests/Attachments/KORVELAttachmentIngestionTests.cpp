/*
 * Runs files through attachment admission and checks which are accepted, which are refused and for
 * what reason. Each call takes a batch, a set of limits and a registry that maps extensions to
 * formats, and returns accepted and rejected records with running totals. Invalid limits throw for
 * the whole call, while a bad file only adds a rejection and the rest of the batch goes on. Size
 * checks come before type and content checks, so a file with several faults reports the size
 * first. Most cases go through a helper that admits one file and returns its reason.
 */
#include <gtest/gtest.h>

#include "KORVELTestSupport/TemporaryFolder.h"

#include <chrono>

#include "KORVELCore/Attachments/KORVELAttachmentIngestion.h"
#include "KORVELPlatform/SHA256.h"

using namespace korvel;
using korvel::test::repeated;
using R = KORVELAttachmentReason;

namespace {

// In order: file count, bytes per file, bytes in the batch, extracted characters. They are wide
// enough that the small inputs below fail on type or content, not on size.
const KORVELAttachmentLimits generous{10, 1 << 20, 1 << 22, 1 << 20};

KORVELAttachmentInput input(std::string name, std::string data, std::optional<std::string> type = std::nullopt) {
    return {UUID::random(), std::move(name), std::move(type), std::move(data)};
}

// The reason a single file is refused with, or nothing when it is accepted.
std::optional<R> outcome(const KORVELAttachmentInput& file, const KORVELAttachmentLimits& limits = generous,
                         const KORVELAttachmentTypeRegistry& registry = KORVELAttachmentTypeRegistry::textualV1()) {
    // A batch of one, so the first rejection is the only possible one. Invalid limits would throw
    // here instead of giving a reason.
    const auto admission = KORVELAttachmentIngestion::admit({file}, limits, registry);
    if (!admission.rejected.empty()) return admission.rejected.front().reason;
    return std::nullopt;
}

}  // namespace

TEST(KORVELAttachmentIngestion, InvalidLimitsFailTheWholeCall) {
    // Each row breaks one rule: no files allowed, no bytes per file, a batch limit of 9 below the
    // per-file 10, and no characters allowed.
    const KORVELAttachmentLimits invalid[] = {{0, 10, 10, 10}, {1, 0, 10, 10}, {1, 10, 9, 10}, {1, 10, 10, 0}};
    for (const auto& limits : invalid) {
        EXPECT_FALSE(limits.isValid());
        // The limits are checked even when there is no file to admit.
        EXPECT_THROW(KORVELAttachmentIngestion::admit({}, limits, KORVELAttachmentTypeRegistry::textualV1()),
                     KORVELAttachmentIngestionError);
    }
    const auto empty = KORVELAttachmentIngestion::admit({}, generous, KORVELAttachmentTypeRegistry::textualV1());
    EXPECT_TRUE(empty.accepted.empty() && empty.rejected.empty());
    EXPECT_EQ(empty.aggregateBytes, 0);
}

TEST(KORVELAttachmentIngestion, BatchOrderCountAndSums) {
    // Two files are allowed. The empty one is refused but still uses up a place, so ok.txt takes
    // the second and ok2.txt is over the count although only one file was accepted.
    const KORVELAttachmentLimits limits{2, 100, 1000, 1000};
    const auto admission = KORVELAttachmentIngestion::admit(
        {input("empty.txt", ""), input("ok.txt", "hello"), input("ok2.txt", "again")}, limits,
        KORVELAttachmentTypeRegistry::textualV1());
    ASSERT_EQ(admission.rejected.size(), 2u);
    EXPECT_EQ(admission.rejected[0].reason, R::emptyContent);
    EXPECT_EQ(admission.rejected[0].message, "The selected file is empty.");
    EXPECT_EQ(admission.rejected[1].reason, R::attachmentCountLimit);
    ASSERT_EQ(admission.accepted.size(), 1u);
    const auto& accepted = admission.accepted[0];
    EXPECT_EQ(accepted.format, KORVELAttachmentFormat::plainText);
    EXPECT_EQ(accepted.contentSHA256, SHA256::hex("hello"));
    EXPECT_EQ(accepted.extractedText, "hello");
    // Only the accepted "hello" is counted, as five bytes and five characters.
    EXPECT_EQ(admission.aggregateBytes, 5);
    EXPECT_EQ(admission.aggregateExtractedCharacters, 5);
}

TEST(KORVELAttachmentIngestion, ReasonsPerFile) {
    // Both strings are 4096 bytes long, so the pair straddles one percent of control bytes: 40 is
    // just under 41 / 4096, the first count above it.
    std::string bells40 = repeated("\x07", 40) + repeated("a", 4056);
    std::string bells41 = repeated("\x07", 41) + repeated("a", 4055);
    const std::string bom = "\xEF\xBB\xBFhi";
    // A missing reason means the file must be accepted. Inputs holding a zero byte are built with
    // an explicit length, since a plain literal would stop there, and the ELF literal is split so
    // that its E is not read as part of the hex escape.
    struct Case { const char* name; KORVELAttachmentInput file; std::optional<R> reason; };
    // In a declared type, empty pieces between semicolons are skipped and the first remaining
    // piece is the type, but a single space counts as a piece and so mismatches. JSON needs more
    // than a bare number at the top, while an empty array will do. In YAML a star is refused even
    // inside a trailing comment, yet an ampersand on a line that is wholly a comment passes. In
    // the last CSV row the doubled quote is an escaped pair, so the opening quote is never closed.
    const Case cases[] = {
        {"upper-case extension", input("NOTES.TXT", "hi"), std::nullopt},
        {"no extension", input("README", "hi"), R::unsupportedType},
        {"pdf", input("a.pdf", "%PDF-1.7"), R::unsupportedType},
        {"zip named txt", input("a.txt", std::string("PK\x03\x04rest", 8)), R::archiveContent},
        {"gzip", input("a.txt", "\x1F\x8Brest"), R::archiveContent},
        {"MZ", input("a.txt", "MZ\x90"), R::executableContent},
        {"ELF", input("a.sh", "\x7F" "ELF"), R::executableContent},
        {"mixed-case type with charset", input("a.txt", "hi", "Text/Plain; charset=utf-8"), std::nullopt},
        {"empty declared type", input("a.txt", "hi", ""), R::typeMismatch},
        {"empty pieces before the type", input("a.txt", "hi", ";;text/plain"), std::nullopt},
        {"empty pieces, type, parameter", input("a.txt", "hi", ";text/plain;;charset=utf-8"), std::nullopt},
        {"separators only", input("a.txt", "hi", ";;"), R::typeMismatch},
        {"blank piece is the type", input("a.txt", "hi", " ;text/plain"), R::typeMismatch},
        {"json declared for txt", input("a.txt", "hi", "application/json"), R::typeMismatch},
        {"source as text/x-c", input("a.c", "int x;", "text/x-c"), std::nullopt},
        {"zero byte", input("a.txt", std::string("a\0b", 3)), R::binaryContent},
        {"40 bells", input("a.txt", bells40), std::nullopt},
        {"41 bells", input("a.txt", bells41), R::binaryContent},
        {"invalid UTF-8", input("a.txt", "caf\xE9"), R::unsupportedEncoding},
        {"overlong", input("a.txt", "\xC0\xAF"), R::unsupportedEncoding},
        {"surrogate", input("a.txt", "\xED\xA0\x80"), R::unsupportedEncoding},
        {"above U+10FFFF", input("a.txt", "\xF4\x90\x80\x80"), R::unsupportedEncoding},
        {"json number", input("a.json", "7"), R::malformedContent},
        {"json empty array", input("a.json", "[]"), std::nullopt},
        {"json broken", input("a.json", "{\"a\":"), R::malformedContent},
        {"yaml comments only", input("a.yaml", "# one\n\n   # two\n"), R::malformedContent},
        {"yaml star in trailing comment", input("a.yml", "key: value # note *\n"), R::malformedContent},
        {"yaml ampersand in comment line", input("a.yml", "  # a & b\nkey: value\n"), std::nullopt},
        {"yaml tab", input("a.yml", "key:\tvalue\n"), R::malformedContent},
        {"yaml tag", input("a.yml", "key: !!str 1\n"), R::malformedContent},
        {"csv unbalanced", input("a.csv", "a,\"b\nc,d\n"), R::malformedContent},
        {"csv escaped quote", input("a.csv", "a,\"b \"\"c\"\" d\"\r\ne,f\n"), std::nullopt},
        {"csv only line breaks", input("a.csv", "\n\r\n\n"), R::malformedContent},
        {"csv escaped pair at end of line", input("a.csv", "\"a\"\"\n"), R::malformedContent},
        {"xml ok", input("a.xml", "<?xml version=\"1.0\"?><a><b x='1'/></a>"), std::nullopt},
        {"xml broken", input("a.xml", "<a><b></a>"), R::malformedContent},
        {"bom kept", input("a.md", bom), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.file), c.reason) << c.name;
}

TEST(KORVELAttachmentIngestion, ATextAttachmentThatIsNotUTF8IsRefusedInTheProductsName) {
    // The byte E9 opens a three-byte UTF-8 sequence, but the text ends there.
    const auto admission = KORVELAttachmentIngestion::admit({input("notes.txt", "caf\xE9")}, {8, 100, 1000, 1000},
                                                            KORVELAttachmentTypeRegistry::textualV1());
    ASSERT_EQ(admission.rejected.size(), 1u);
    EXPECT_EQ(admission.rejected[0].message, "KORVEL currently requires UTF-8 textual attachments.");
}

TEST(KORVELAttachmentIngestion, SizeStepsComeFirstAndLimitsAreInclusive) {
    // At most 4 bytes per file, 6 per batch and 10 characters; a value equal to its limit is still
    // accepted.
    const KORVELAttachmentLimits limits{10, 4, 6, 10};
    EXPECT_EQ(outcome(input("a.txt", "abcd"), limits), std::nullopt);
    EXPECT_EQ(outcome(input("a.txt", "abcde"), limits), R::perFileBytesLimit);
    // The extension is unsupported too, but the size is reported.
    EXPECT_EQ(outcome(input("a.bin", "abcde"), limits), R::perFileBytesLimit);
    // a.txt brings the total to 4. b.exe would make it 7 and is refused for that before its type
    // is looked at. The empty file adds nothing, and d.txt then fits exactly at 6, which shows
    // that refused bytes are not added to the total.
    const auto admission = KORVELAttachmentIngestion::admit(
        {input("a.txt", "abcd"), input("b.exe", "xyz"), input("c.txt", ""), input("d.txt", "ab")}, limits,
        KORVELAttachmentTypeRegistry::textualV1());
    ASSERT_EQ(admission.rejected.size(), 2u);
    EXPECT_EQ(admission.rejected[0].reason, R::aggregateBytesLimit);
    EXPECT_EQ(admission.rejected[1].reason, R::emptyContent);
    EXPECT_EQ(admission.aggregateBytes, 6);

    // The limit of 5 counts user-visible characters, not bytes or code points. "abc" uses 3, "xyz"
    // would make 6 and is refused, and the last file fits with 2: the joined family emoji is one
    // and the accented letter another.
    const auto characters = KORVELAttachmentIngestion::admit(
        {input("a.txt", "abc"), input("b.txt", "xyz"), input("c.txt", "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466\u00e9")},
        KORVELAttachmentLimits{10, 100, 100, 5}, KORVELAttachmentTypeRegistry::textualV1());
    ASSERT_EQ(characters.rejected.size(), 1u);
    EXPECT_EQ(characters.rejected[0].reason, R::extractedCharacterLimit);
    // The last text has four 4-byte emoji, three 3-byte joiners and one 2-byte letter: 16 + 9 + 2
    // = 27. The refused three bytes are left out.
    EXPECT_EQ(characters.aggregateBytes, 3 + 27);
    EXPECT_EQ(characters.aggregateExtractedCharacters, 5);
}

TEST(KORVELAttachmentIngestion, NonTextualFormatsNeverPass) {
    // The key is given in upper case and stored in lower case, which is what lets a lookup by
    // extension ignore case.
    const KORVELAttachmentTypeRegistry registry({{"PDF", KORVELAttachmentFormat::searchablePDF}});
    EXPECT_TRUE(registry.formatsByExtension.contains("pdf"));
    // Being registered gets the file past the type check, but a format that is not textual is
    // still refused at the content step.
    EXPECT_EQ(outcome(input("a.pdf", "%PDF-1.7 text"), generous, registry), R::malformedContent);
    const KORVELAttachmentTypeRegistry none;
    EXPECT_EQ(outcome(input("a.txt", "hi"), generous, none), R::unsupportedType);
    EXPECT_EQ(KORVELAttachmentTypeRegistry::textualV1().formatsByExtension.size(), 29u);
}

TEST(KORVELAttachmentIngestion, XMLEntitiesAreNeverFetchedAndBombsEndQuickly) {
    // Declaring and using an external entity does not make the document malformed: the direct
    // check and full admission both accept it.
    const std::string external =
        "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>";
    EXPECT_TRUE(KORVELAttachmentIngestion::isWellFormedXML(external));
    EXPECT_EQ(outcome(input("a.xml", external)), std::nullopt);

    std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
    bomb += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
    // Every level refers ten times to the one before, so lol1 holds 10 copies of "lol" and lol9
    // holds 10^9, about three billion characters from a very short document.
    for (int level = 2; level <= 9; ++level) {
        bomb += "<!ENTITY lol" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i) bomb += "&lol" + std::to_string(level - 1) + ";";
        bomb += "\">";
    }
    bomb += "]><lolz>&lol9;</lolz>";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(input("bomb.xml", bomb)), R::malformedContent);
    // Not a timing assertion of speed, only a guard that the expansion was cut off rather than
    // run to its billion entities.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}
