/*
 * Sorts a batch of offered files into accepted and rejected ones by running each through a fixed
 * ladder of checks, where the first failure decides the recorded reason. Size limits come first,
 * then leading bytes, extension, declared type, encoding and a format check, and last the
 * character limit. The text helpers decode UTF-8, so admit validates the encoding before it
 * reaches them. The running totals live in the returned admission and grow only on acceptance, so
 * a refused file uses up no byte or character budget for the files after it.
 */
#include "KORVELCore/Attachments/KORVELAttachmentIngestion.h"

// The system expat is built with DTD support; its header declares the entity-expansion guards only
// when told so.
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>
#include <unicode/uchar.h>

#include <array>

#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/CheckedArithmetic.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel {

namespace {

constexpr std::array<std::string_view, 5> executableSignatures{
    std::string_view("\xCF\xFA\xED\xFE", 4), std::string_view("\xCE\xFA\xED\xFE", 4), std::string_view("\xCA\xFE\xBA\xBE", 4),
    std::string_view("\x7F\x45\x4C\x46", 4), std::string_view("\x4D\x5A", 2)};
constexpr std::array<std::string_view, 3> archiveSignatures{
    std::string_view("\x50\x4B\x03\x04", 4), std::string_view("\x1F\x8B", 2), std::string_view("\x37\x7A\xBC\xAF\x27\x1C", 6)};

// Matches at offset zero only; data shorter than a signature simply fails to match it. N is
// deduced, so tables of different lengths share this one helper.
template <std::size_t N>
bool hasMagic(std::string_view data, const std::array<std::string_view, N>& signatures) {
    for (const auto signature : signatures) {
        if (data.starts_with(signature)) return true;
    }
    return false;
}

// The extension of the last path component, lower-cased; empty when there is no dot.
std::string extensionOf(std::string_view displayName) {
    // Taking the last component first keeps a dot in a directory name from being read as an
    // extension: "v1.2/notes" has none. "Report.TAR.GZ" gives "gz", and a name ending in a dot
    // gives the empty string.
    const std::string name = lastPathComponent(displayName);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    return unicode::lowercased(std::string_view(name).substr(dot + 1));
}

bool isLineBreak(char32_t scalar) {
    return scalar == 0x0A || scalar == 0x0B || scalar == 0x0C || scalar == 0x0D || scalar == 0x85 || scalar == 0x2028 ||
           scalar == 0x2029;
}

// Non-empty lines, split at every line break (CR LF counts as one).
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    // The views point into the caller's text and must not outlive it. For "a\r\n\nb" the result is
    // "a" and "b": the CR ends "a", its LF is skipped, and the second LF finds nothing between
    // start and itself.
    std::vector<std::string_view> lines;
    std::size_t start = 0, offset = 0;
    while (offset < text.size()) {
        const std::size_t at = offset;
        const char32_t scalar = unicode::decodeNext(text, offset);
        if (!isLineBreak(scalar)) continue;
        if (at > start) lines.push_back(text.substr(start, at - start));
        if (scalar == 0x0D && offset < text.size() && text[offset] == '\n') ++offset;
        start = offset;
    }
    // A last line without a closing break is still a line.
    if (text.size() > start) lines.push_back(text.substr(start));
    return lines;
}

// Tab and the Unicode space separators, not line breaks.
std::string_view trimmedOfSpaces(std::string_view line) {
    const auto isSpace = [](char32_t scalar) { return scalar == '\t' || unicode::generalCategory(scalar) == U_SPACE_SEPARATOR; };
    std::size_t start = 0;
    while (start < line.size()) {
        std::size_t next = start;
        if (!isSpace(unicode::decodeNext(line, next))) break;
        start = next;
    }
    std::size_t end = line.size();
    while (end > start) {
        // Steps back over UTF-8 continuation bytes (top bits 10) to the start of the last scalar.
        // A trailing no-break space, C2 A0, is thus decoded whole from C2 rather than from its
        // second byte.
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(line[begin]) & 0xC0) == 0x80) --begin;
        std::size_t probe = begin;
        if (!isSpace(unicode::decodeNext(line, probe))) break;
        end = begin;
    }
    return line.substr(start, end - start);
}

// Turns the reader's exception into an answer. Only JSONReaderError means malformed; any other
// exception passes through to the caller of admit.
bool isWellFormedJSONContainer(std::string_view data) {
    try {
        readJSON(data, {.requireContainerAtTop = true});
        return true;
    } catch (const JSONReaderError&) {
        return false;
    }
}

// The reason must be one that admissionMessage has a text for, as the optional is dereferenced
// unchecked. A new reason used in admit therefore needs its message added there first.
KORVELRejectedAttachment rejection(const KORVELAttachmentInput& input, KORVELAttachmentReason reason) {
    return {input.id, input.displayName, reason, std::string(*admissionMessage(reason))};
}

}  // namespace

// A file without a declared type agrees with whatever format its extension chose. A declaration
// that is present but holds no type, such as "" or ";", leaves an empty string that matches
// nothing and so disagrees.
bool MIMEAgreement::accepts(const std::optional<std::string>& declared, KORVELAttachmentFormat format) {
    if (!declared) return true;
    std::string_view value = *declared;
    // Pieces between ";" with the empty ones left out; the first of them is the type. Only
    // leading separators can come before it.
    const std::size_t start = std::min(value.find_first_not_of(';'), value.size());
    // With no further ";" the find gives npos, and npos minus start is still longer than what
    // remains, so substr runs to the end. "Text/Plain; charset=utf-8" becomes "text/plain" after
    // trimming and lower-casing.
    const std::string_view first = value.substr(start, value.find(';', start) - start);
    const std::string type = unicode::lowercased(unicode::trimmingWhitespace(first));
    const auto is = [&](std::initializer_list<std::string_view> types) {
        for (const auto candidate : types) {
            if (type == candidate) return true;
        }
        return false;
    };
    using F = KORVELAttachmentFormat;
    switch (format) {
        case F::plainText: return is({"text/plain"});
        case F::sourceCode: return is({"application/javascript", "application/sql"}) || type.starts_with("text/");
        case F::markdown: return is({"text/markdown", "text/plain"});
        case F::json: return is({"application/json", "text/json", "text/plain"});
        case F::yaml: return is({"application/yaml", "text/yaml", "text/x-yaml", "text/plain"});
        case F::xml: return is({"application/xml", "text/xml", "text/plain"});
        case F::csv: return is({"text/csv", "application/csv", "text/plain"});
        case F::searchablePDF:
        case F::scannedPDF: return is({"application/pdf"});
        case F::image: return type.starts_with("image/");
        case F::audio: return type.starts_with("audio/");
        case F::video: return type.starts_with("video/");
    }
    return false;
}

// A NUL anywhere in the data settles it at once, while other control bytes are only counted in the
// first 4096. At that length 40 of them give 0.0098 and pass, but 41 give 0.01001 and count as
// binary.
bool KORVELAttachmentIngestion::looksBinary(std::string_view data) {
    if (data.find('\0') != std::string_view::npos) return true;
    const std::string_view prefix = data.substr(0, 4096);
    // Avoids dividing zero by zero below.
    if (prefix.empty()) return false;
    std::size_t controls = 0;
    for (const char c : prefix) {
        const auto byte = static_cast<unsigned char>(c);
        // Tab through carriage return (0x09 to 0x0D) are ordinary in text and not counted. Neither
        // are bytes from 0x80 up, so non-English UTF-8 does not raise the share.
        if (byte < 0x09 || (byte >= 0x0E && byte <= 0x1F)) ++controls;
    }
    return static_cast<double>(controls) / static_cast<double>(prefix.size()) > 0.01;
}

// Checks only that quotes balance within each line. A quoted field that runs over a line break is
// therefore refused, and column counts are not compared.
bool KORVELAttachmentIngestion::validateCSV(std::string_view text) {
    const auto lines = nonEmptyLines(text);
    if (lines.empty()) return false;
    for (const auto line : lines) {
        bool insideQuotes = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] != '"') continue;
            // Inside quotes, a doubled quote is an escaped one and leaves the state alone. In
            // "a""" (six characters with its outer quotes) the middle pair is skipped and the last
            // quote closes the field.
            if (insideQuotes && i + 1 < line.size() && line[i + 1] == '"') {
                ++i;
                // The line ended on an escaped pair, so the field around it was left open.
                if (i + 1 == line.size()) return false;
                continue;
            }
            insideQuotes = !insideQuotes;
        }
        if (insideQuotes) return false;
    }
    return true;
}

// A screen over the raw text, not a parse: tabs, "!!", "&" and "*" are refused wherever they
// stand, even inside a quoted value, so "name: R&D" fails. Lines that are wholly comments are
// dropped first and may contain them. Text with nothing but comments fails too.
bool KORVELAttachmentIngestion::validateConservativeYAML(std::string_view text) {
    std::vector<std::string_view> kept;
    for (const auto line : nonEmptyLines(text)) {
        if (!trimmedOfSpaces(line).starts_with('#')) kept.push_back(line);
    }
    if (kept.empty()) return false;
    for (const auto line : kept) {
        if (line.find('\t') != std::string_view::npos || line.find("!!") != std::string_view::npos ||
            line.find('&') != std::string_view::npos || line.find('*') != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool KORVELAttachmentIngestion::isWellFormedXML(std::string_view data) {
    // Naming the encoding here overrides one declared in the document, in keeping with the UTF-8
    // check made by admit.
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (parser == nullptr) return false;
    // No external entity handler is installed, so nothing outside the document is ever read;
    // parameter entities stay unparsed. Expat's amplification guard ends entity bombs early, and
    // a lower start threshold keeps their memory small.
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, 1024 * 1024);
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, 100.0f);
    bool ok = true;
    std::size_t offset = 0;
    constexpr std::size_t piece = 1 << 20;
    // The body runs once even for empty data, so that expat gets a final call and can report the
    // lacking root element. Pieces of 1 MiB keep the length within int: 2.5 MiB goes in as 1, 1
    // and 0.5, with only the third marked last.
    do {
        const std::size_t length = std::min(piece, data.size() - offset);
        const bool last = offset + length == data.size();
        ok = XML_Parse(parser, data.data() + offset, static_cast<int>(length), last) == XML_STATUS_OK;
        offset += length;
    } while (ok && offset < data.size());
    // Both success and failure leave the loop through its condition, so the parser is freed on
    // either path.
    XML_ParserFree(parser);
    return ok;
}

KORVELAttachmentAdmission KORVELAttachmentIngestion::admit(const std::vector<KORVELAttachmentInput>& inputs,
                                                           const KORVELAttachmentLimits& limits,
                                                           const KORVELAttachmentTypeRegistry& registry) {
    using R = KORVELAttachmentReason;
    using F = KORVELAttachmentFormat;
    if (!limits.isValid()) throw KORVELAttachmentIngestionError();
    KORVELAttachmentAdmission admission;
    for (std::size_t position = 0; position < inputs.size(); ++position) {
        const auto& input = inputs[position];
        const auto bytes = static_cast<std::int64_t>(input.data.size());
        const auto reject = [&](R reason) { admission.rejected.push_back(rejection(input, reason)); };

        // Compares the position in the batch, not the number accepted: with a maximum of 2, a
        // third file is refused even if the first two were.
        if (static_cast<std::int64_t>(position) >= limits.maximumCount) { reject(R::attachmentCountLimit); continue; }
        if (bytes > limits.maximumPerFileBytes) { reject(R::perFileBytesLimit); continue; }
        // An empty result means the sum overflowed and counts as over the limit. With a limit of
        // 100 and 60 already accepted, a file of 50 is refused, yet a later one of 30 still fits.
        const auto bytesAfter = checkedAdd(admission.aggregateBytes, bytes);
        if (!bytesAfter || *bytesAfter > limits.maximumAggregateBytes) { reject(R::aggregateBytesLimit); continue; }
        if (input.data.empty()) { reject(R::emptyContent); continue; }
        // Leading bytes are tested before the extension, so a match is reported as executable
        // content even under a name like "notes.txt".
        if (hasMagic(input.data, executableSignatures)) { reject(R::executableContent); continue; }
        if (hasMagic(input.data, archiveSignatures)) { reject(R::archiveContent); continue; }
        const auto found = registry.formatsByExtension.find(extensionOf(input.displayName));
        if (found == registry.formatsByExtension.end()) { reject(R::unsupportedType); continue; }
        const F format = found->second;
        if (!MIMEAgreement::accepts(input.declaredMIMEType, format)) { reject(R::typeMismatch); continue; }
        // Needed besides the UTF-8 check because NUL and other control bytes are valid UTF-8.
        if (looksBinary(input.data)) { reject(R::binaryContent); continue; }
        if (!unicode::isValidUTF8(input.data)) { reject(R::unsupportedEncoding); continue; }
        const std::string_view text = input.data;
        bool wellFormed = false;
        switch (format) {
            case F::plainText:
            case F::sourceCode:
            // Empty data was refused earlier, so these three formats pass here.
            case F::markdown: wellFormed = !text.empty(); break;
            case F::json: wellFormed = isWellFormedJSONContainer(input.data); break;
            case F::yaml: wellFormed = validateConservativeYAML(text); break;
            case F::xml: wellFormed = isWellFormedXML(input.data); break;
            case F::csv: wellFormed = validateCSV(text); break;
            // A caller's registry may map an extension to a PDF or media format; such a file ends
            // as malformed content.
            default: wellFormed = false; break;
        }
        if (!wellFormed) { reject(R::malformedContent); continue; }
        // Counts graphemes, so a letter with a combining accent is one character, and the result
        // can be well below the byte count.
        const auto characters = static_cast<std::int64_t>(unicode::graphemeCount(text));
        const auto charactersAfter = checkedAdd(admission.aggregateExtractedCharacters, characters);
        if (!charactersAfter || *charactersAfter > limits.maximumExtractedCharacters) {
            reject(R::extractedCharacterLimit);
            continue;
        }
        KORVELAcceptedAttachment accepted;
        accepted.id = input.id;
        accepted.displayName = input.displayName;
        accepted.format = format;
        accepted.declaredMIMEType = input.declaredMIMEType;
        accepted.byteCount = bytes;
        accepted.extractedCharacterCount = characters;
        accepted.contentSHA256 = SHA256::hex(input.data);
        accepted.extractedText = input.data;
        admission.accepted.push_back(std::move(accepted));
        // Both totals are committed together, after the last check that could still refuse the
        // file.
        admission.aggregateBytes = *bytesAfter;
        admission.aggregateExtractedCharacters = *charactersAfter;
    }
    return admission;
}

}  // namespace korvel
