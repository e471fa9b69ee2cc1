/*
 * Turns the bytes of an announcement feed into a checked manifest, or throws at the first rule
 * broken. decode checks the size, parses the JSON and walks from the top level through each item,
 * with its media and link, to the signature. Small helpers fetch a member as a typed value or as
 * nothing, and their callers turn nothing into an error that names the place. Objects are held
 * against closed lists of keys, so one unknown member fails the whole feed. Only the signature's
 * form is checked, not whether it matches the content.
 */
#include "KORVELAnnouncements/AnnouncementManifestDecoder.h"

#include <algorithm>
#include <array>
#include <span>
#include <unordered_set>

#include "KORVELAnnouncements/AnnouncementLimits.h"
#include "KORVELAnnouncements/AnnouncementURL.h"
#include "KORVELAnnouncements/AnnouncementWholeNumber.h"
#include "KORVELAnnouncements/AppVersion.h"
#include "KORVELCore/Foundation/Base64.h"
#include "KORVELCore/Foundation/DateStrictISO8601.h"
#include "KORVELCore/Foundation/UnicodeText.h"

namespace korvel::AnnouncementManifestDecoder {

namespace {

// A member added to the format must be added to these lists too, or every feed that carries it is
// refused.
constexpr std::array<std::string_view, 5> topKeys{"schemaVersion", "feedRevision", "generatedAt", "items", "signature"};
constexpr std::array<std::string_view, 3> signatureKeys{"algorithm", "keyID", "value"};
constexpr std::array<std::string_view, 13> itemKeys{"id",       "revision", "publishedAt", "expiresAt", "minimumAppVersion",
                                                    "channels", "editions", "priority",    "title",     "message",
                                                    "image",    "video",    "link"};
constexpr std::array<std::string_view, 5> mediaKeys{"path", "mimeType", "byteLength", "sha256", "altText"};
constexpr std::array<std::string_view, 2> linkKeys{"label", "url"};

constexpr std::size_t maximumListEntries = 16;
constexpr std::size_t maximumListEntryCharacters = 40;
constexpr std::size_t maximumKeyIDCharacters = 64;
constexpr std::size_t maximumMimeTypeCharacters = 100;
constexpr std::size_t maximumAltTextCharacters = 500;
// Counted after base64 decoding, not in the text of the feed.
constexpr std::size_t signatureBytes = 64;

[[noreturn]] void fail(std::string message) { throw AnnouncementDecodingError::invalid(std::move(message)); }

// The member under `key`, or nullptr when it is missing.
const JSON* member(const JSON& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// The member under `key`, or nullptr when it is missing or null.
const JSON* present(const JSON& object, std::string_view key) {
    const JSON* value = member(object, key);
    return value == nullptr || value->is_null() ? nullptr : value;
}

// The result points into the document and must not outlive it. A missing member, null and any
// other type all give nullptr, so callers cover the three with one test.
const std::string* stringValue(const JSON* value) {
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Counts grapheme clusters: an "e" followed by a combining acute accent is one character, though
// it takes three bytes.
std::size_t characters(std::string_view text) { return unicode::graphemeCount(text); }

// `context` becomes the path in the message: an extra member "x" in the first item is reported as
// "items[0].x is not allowed".
void rejectUnknown(const JSON& object, std::span<const std::string_view> allowed, std::string_view context) {
    for (const auto& [name, value] : object.items()) {
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) fail(std::string(context) + "." + name + " is not allowed");
    }
}

// Gives nothing both for a missing member and for a value announcementWholeNumber does not accept;
// checking the range is left to the caller.
std::optional<std::int64_t> integer(const JSON& object, std::string_view key) {
    const JSON* value = member(object, key);
    return value == nullptr ? std::nullopt : announcementWholeNumber(*value);
}

// An explicit null fails here like a wrong type, so an optional date has to be tested with
// `present` before the call, as decodeItem does for expiresAt.
Date date(const JSON& object, std::string_view key, const std::string& context) {
    if (const std::string* text = stringValue(member(object, key))) {
        if (const auto parsed = parseStrictISO8601(*text)) return *parsed;
    }
    fail(context + " must be an ISO 8601 UTC date string");
}

std::vector<std::string> stringList(const JSON& object, std::string_view key, const std::string& context) {
    const JSON* value = present(object, key);
    if (value == nullptr) return {};
    const std::string message = context + " must be a non-empty array of short strings";
    // Only a missing or null list gives the empty result that addresses everyone. A written [] is
    // refused, so it cannot pass for "no restriction".
    if (!value->is_array() || value->empty() || value->size() > maximumListEntries) fail(message);
    std::vector<std::string> list;
    for (const JSON& entry : *value) {
        const std::string* text = stringValue(&entry);
        if (text == nullptr || text->empty() || characters(*text) > maximumListEntryCharacters) fail(message);
        list.push_back(*text);
    }
    return list;
}

// Compares plain ASCII ranges, so the locale has no influence and the bytes of a multi-byte UTF-8
// character do not match.
bool isIdentifierByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks one media object, with `kind` and `limit` carrying what differs between image and video.
// Missing or null gives nothing; anything else must pass every check. The file name has to repeat
// the declared digest, which ties the path to the content it stands for.
std::optional<AnnouncementMedia> media(const JSON& item, std::string_view key, const std::string& context, AnnouncementMediaKind kind,
                                       std::int64_t limit) {
    const JSON* value = present(item, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_object()) fail(context + " must be an object or null");
    rejectUnknown(*value, mediaKeys, context);

    const std::string* path = stringValue(member(*value, "path"));
    // The forbidden pieces are looked for anywhere in the path, so "/media/a..b" is refused
    // although its dots do not form a path step of their own.
    if (path == nullptr || !path->starts_with(AnnouncementLimits::mediaPathPrefix) ||
        characters(*path) > AnnouncementLimits::maximumMediaPathCharacters ||
        std::ranges::any_of(std::array<std::string_view, 5>{"..", "//", "?", "#", ":"},
                            [&](std::string_view forbidden) { return path->find(forbidden) != std::string::npos; })) {
        fail(context + ".path must be a relative path under /media/ without query, fragment, scheme or traversal");
    }
    const std::string* mimeType = stringValue(member(*value, "mimeType"));
    if (mimeType == nullptr || mimeType->empty() || characters(*mimeType) > maximumMimeTypeCharacters) fail(context + ".mimeType required");
    const auto byteLength = integer(*value, "byteLength");
    // This is the size the feed declares; no media is fetched here to compare it with.
    if (!byteLength || *byteLength < 1 || *byteLength > limit) fail(context + ".byteLength must be 1..." + std::to_string(limit));
    const std::string* sha256 = stringValue(member(*value, "sha256"));
    if (sha256 == nullptr || sha256->size() != 64 || !std::ranges::all_of(*sha256, isHexDigit)) fail(context + ".sha256 must be 64 hex characters");

    // The digest is lower-cased but the path is not, so capitals are accepted in sha256 and
    // refused in the path, which is compared with the lower-case form below.
    const std::string digest = unicode::lowercased(*sha256);
    // The prefix check above guarantees that a slash is found. From "/media/ab.c.png" this takes
    // "ab.c.png", and the last dot then gives the extension "png".
    const std::string_view lastComponent = std::string_view(*path).substr(path->rfind('/') + 1);
    const std::size_t dot = lastComponent.rfind('.');
    const std::string extension = dot == std::string_view::npos ? std::string() : unicode::lowercased(lastComponent.substr(dot + 1));
    const auto expectedType = announcementMediaType(kind, extension);
    // The path is rebuilt from its parts and compared as a whole, which also rules out subfolders
    // and extra dots: for a digest D and the extension "png", only "/media/D.png" passes. The MIME
    // type must be the one known for this kind and extension, letter case aside.
    if (dot == std::string_view::npos || *path != std::string(AnnouncementLimits::mediaPathPrefix) + digest + "." + extension ||
        !expectedType || unicode::lowercased(*mimeType) != *expectedType) {
        fail(context + " must use a content-addressed media path and a supported matching media type");
    }

    std::optional<std::string> altText;
    // Unlike title and message, an empty altText is kept as an empty text.
    if (const JSON* alt = present(*value, "altText")) {
        const std::string* text = stringValue(alt);
        if (text == nullptr || characters(*text) > maximumAltTextCharacters) fail(context + ".altText must be a string of at most 500 characters");
        altText = *text;
    }
    // The MIME type is stored as written, capitals included; the digest is stored in lower case.
    return AnnouncementMedia{*path, *mimeType, *byteLength, digest, altText};
}

std::optional<AnnouncementLink> link(const JSON& item, const std::string& context) {
    const JSON* value = present(item, "link");
    if (value == nullptr) return std::nullopt;
    if (!value->is_object()) fail(context + ".link must be an object");
    rejectUnknown(*value, linkKeys, context + ".link");
    const std::string* label = stringValue(member(*value, "label"));
    if (label == nullptr || label->empty() || characters(*label) > AnnouncementLimits::maximumLinkLabelCharacters) {
        fail(context + ".link.label must be 1...80 characters");
    }
    const std::string* url = stringValue(member(*value, "url"));
    // A missing or non-string url skips the parse and fails with the same message as an unusable
    // one.
    const auto parsed = url == nullptr ? std::nullopt : AnnouncementURL::parse(*url);
    if (!parsed || !parsed->isHTTPSWithoutCredentials()) fail(context + ".link.url must be an https URL without credentials");
    // The URL is kept as written, not in its parsed form.
    return AnnouncementLink{*label, *url};
}

// An optional text member; an empty text reads as absent.
std::optional<std::string> optionalText(const JSON& item, std::string_view key, bool (*fits)(const std::string&), const std::string& message) {
    const JSON* value = present(item, key);
    if (value == nullptr) return std::nullopt;
    const std::string* text = stringValue(value);
    if (text == nullptr || !fits(*text)) fail(message);
    // Turning "" into absence here is what lets decodeItem's content check work by presence alone.
    return text->empty() ? std::nullopt : std::optional<std::string>(*text);
}

// Decodes one item; `context`, such as "items[3]", opens its error messages.
AnnouncementItem decodeItem(const JSON& object, const std::string& context) {
    rejectUnknown(object, itemKeys, context);
    AnnouncementItem item;

    const std::string* id = stringValue(member(object, "id"));
    // Allowed bytes are all ASCII, so the size in bytes equals the number of characters the limit
    // speaks of.
    if (id == nullptr || id->empty() || id->size() > AnnouncementLimits::maximumIDCharacters || !std::ranges::all_of(*id, isIdentifierByte)) {
        fail(context + ".id must be 1...120 characters of [A-Za-z0-9._-]");
    }
    const auto revision = integer(object, "revision");
    if (!revision || *revision < 1) fail(context + ".revision must be a positive integer");
    item.identity = {*id, *revision};

    item.publishedAt = date(object, "publishedAt", context + ".publishedAt");
    // Null means no expiry. The comparison needs publishedAt, so that date is decoded first; an
    // expiry equal to it is refused.
    if (present(object, "expiresAt") != nullptr) {
        item.expiresAt = date(object, "expiresAt", context + ".expiresAt");
        if (!(*item.expiresAt > item.publishedAt)) fail(context + ".expiresAt must be after publishedAt");
    }
    if (const JSON* value = present(object, "minimumAppVersion")) {
        const std::string* text = stringValue(value);
        // The version is parsed only to prove that it can be; the item keeps the text.
        if (text == nullptr || !AppVersion::parse(*text)) fail(context + ".minimumAppVersion must be a dotted numeric version string");
        item.minimumAppVersion = *text;
    }
    item.channels = stringList(object, "channels", context + ".channels");
    item.editions = stringList(object, "editions", context + ".editions");
    // Missing or null leaves the item's default, normal; an unknown word fails the feed and does
    // not fall back to it.
    if (const JSON* value = present(object, "priority")) {
        const std::string* text = stringValue(value);
        const auto priority = text == nullptr ? std::nullopt : announcementPriority(*text);
        if (!priority) fail(context + ".priority invalid");
        item.priority = *priority;
    }
    // optionalText takes a plain function pointer, so this lambda and the next must stay without
    // captures.
    item.title = optionalText(
        object, "title", [](const std::string& text) { return characters(text) <= AnnouncementLimits::maximumTitleCharacters; },
        context + ".title must be a string of at most 200 characters");
    item.message = optionalText(
        object, "message", [](const std::string& text) { return text.size() <= AnnouncementLimits::maximumMessageBytes; },
        context + ".message must be a string of at most 20000 UTF-8 bytes");
    item.image = media(object, "image", context + ".image", AnnouncementMediaKind::image, AnnouncementLimits::maximumImageBytes);
    item.video = media(object, "video", context + ".video", AnnouncementMediaKind::video, AnnouncementLimits::maximumVideoBytes);
    if (item.image && item.video) fail(context + ": image and video are mutually exclusive");
    // This runs after empty texts have become absent, so an item with just the title "" is
    // refused. A link alone does not count as content.
    if (!item.title && !item.message && !item.image && !item.video) fail(context + ": at least one of title, message, image, video is required");
    item.link = link(object, context);
    return item;
}

AnnouncementSignature decodeSignature(const JSON& value) {
    if (!value.is_object()) fail("signature must be an object");
    rejectUnknown(value, signatureKeys, "signature");
    const std::string* algorithm = stringValue(member(value, "algorithm"));
    if (algorithm == nullptr || *algorithm != "Ed25519") fail("signature.algorithm must be Ed25519");
    const std::string* keyID = stringValue(member(value, "keyID"));
    if (keyID == nullptr || keyID->empty() || characters(*keyID) > maximumKeyIDCharacters) fail("signature.keyID invalid");
    const std::string* text = stringValue(member(value, "value"));
    // The length is tested on the decoded bytes: 64 bytes take 88 base64 characters, padding
    // included.
    auto bytes = text == nullptr ? std::nullopt : base64Decoded(*text);
    if (!bytes || bytes->size() != signatureBytes) fail("signature.value must be a 64-byte base64 Ed25519 signature");
    return {*algorithm, *keyID, std::move(*bytes)};
}

}  // namespace

AnnouncementManifest decode(std::string_view bytes) {
    // The size is tested before parsing, so an oversized document costs no parse; exactly 524288
    // bytes still passes.
    if (bytes.size() > AnnouncementLimits::maximumFeedBytes) throw AnnouncementDecodingError::oversized(static_cast<std::int64_t>(bytes.size()));
    JSON document;
    try {
        document = readJSON(bytes, readOptions);
    } catch (const JSONReaderError&) {
        // A repeated member is refused here too, so no later reader can pick another of its values.
        fail("malformed JSON");
    }
    if (!document.is_object()) throw AnnouncementDecodingError::notAnObject();
    rejectUnknown(document, topKeys, "manifest");

    AnnouncementManifest manifest;
    // A missing or unaccepted version gives an empty optional, which is unequal to 1 and so fails
    // with the same message.
    if (integer(document, "schemaVersion") != AnnouncementLimits::schemaVersion) fail("schemaVersion must be 1");
    const auto feedRevision = integer(document, "feedRevision");
    if (!feedRevision || *feedRevision < 1) fail("feedRevision must be a positive integer");
    manifest.feedRevision = *feedRevision;
    manifest.generatedAt = date(document, "generatedAt", "generatedAt");

    const JSON* items = member(document, "items");
    if (items == nullptr || !items->is_array()) fail("items must be an array");
    if (items->size() > AnnouncementLimits::maximumItems) fail("items exceeds " + std::to_string(AnnouncementLimits::maximumItems));
    // Identifier and revision count together: "a" at revisions 1 and 2 may both appear, "a" at
    // revision 1 twice may not.
    std::unordered_set<AnnouncementIdentity> identities;
    manifest.items.reserve(items->size());
    for (std::size_t index = 0; index < items->size(); ++index) {
        const std::string context = "items[" + std::to_string(index) + "]";
        const JSON& entry = (*items)[index];
        if (!entry.is_object()) fail(context + " must be an object");
        AnnouncementItem item = decodeItem(entry, context);
        // This must come before the move below, which leaves the item's strings in an unspecified
        // state.
        if (!identities.insert(item.identity).second) fail("duplicate identity " + item.identity.storageKey());
        manifest.items.push_back(std::move(item));
    }

    // A missing signature leaves the manifest unsigned, but an explicit null is passed on and
    // refused, as it is not an object.
    if (const JSON* signature = member(document, "signature")) manifest.signature = decodeSignature(*signature);
    // The view does not own its bytes, so they are copied for the manifest to outlive the caller's
    // buffer. The parsed document would not do instead, since it no longer has the original
    // spacing.
    manifest.rawData = std::string(bytes);
    return manifest;
}

}  // namespace korvel::AnnouncementManifestDecoder
