/*
 * Pins down which feed documents the manifest decoder accepts, the exact message for each refusal
 * and the records it builds. Nearly every case starts from a minimal valid feed, changes it as
 * JSON, writes it out as text and decodes that text. Two helpers run tables of such changes, one
 * expecting a given message and the other expecting no error. Cases with more than one fault also
 * fix the order of the checks, because decoding reports a single error. The last test compares a
 * full manifest, including the raw text it came from.
 */
#include <gtest/gtest.h>

#include <functional>

#include "AnnouncementFeedFixtures.h"
#include "KORVELAnnouncements/AnnouncementManifestDecoder.h"
#include "KORVELCore/Foundation/DateStrictISO8601.h"
#include "KORVELTestSupport/ThrownError.h"

namespace korvel {

namespace {

using test::minimalFeed;
using test::minimalItem;
using test::repeated;

// Gives the error that decoding raised, or nothing when the text was accepted. The manifest itself
// is dropped, so tests that need it call decode directly.
std::optional<AnnouncementDecodingError> decodingError(std::string_view text) {
    return test::thrownError<AnnouncementDecodingError>([&] { AnnouncementManifestDecoder::decode(text); });
}

// Four emoji held together by three zero width joiners: seven code points and 25 bytes of UTF-8,
// but one character to a reader. Repeating it shows whether a limit counts characters or something
// smaller.
const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";

// Returns a reference into the given feed, so writing through it changes the document that is
// about to be decoded.
JSON& item0(JSON& feed) { return feed["items"][0]; }

// The name only labels a failure; the message is the full text the decoder must give, compared
// without any tolerance.
struct MutationCase {
    const char* name;
    std::function<void(JSON&)> mutate;
    std::string message;
};

// Every case gets its own minimal feed, so changes do not pile up. Both the error value and its
// text are compared. If a case is wrongly accepted, the assertion leaves this helper and the
// remaining cases of the table do not run.
void expectRefusals(const std::vector<MutationCase>& cases) {
    for (const MutationCase& c : cases) {
        JSON feed = minimalFeed();
        c.mutate(feed);
        const auto error = decodingError(feed.dump());
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(*error, AnnouncementDecodingError::invalid(c.message)) << c.name << ": " << error->description();
        EXPECT_EQ(error->description(), c.message) << c.name;
    }
}

void expectAccepted(const std::vector<std::pair<const char*, std::function<void(JSON&)>>>& cases) {
    for (const auto& [name, mutate] : cases) {
        JSON feed = minimalFeed();
        mutate(feed);
        const auto error = decodingError(feed.dump());
        // The error is only dereferenced when the expectation fails, as the message after it is
        // not evaluated otherwise. On success there is no error to describe.
        EXPECT_FALSE(error) << name << ": " << error->description();
    }
}

}  // namespace

// The limit is 524288 bytes and is inclusive. It applies to the text as received, so white space
// counts as well.
TEST(AnnouncementManifestDecoder, SizeIsCheckedBeforeParsing) {
    std::string feed = minimalFeed().dump();
    // Trailing spaces are legal after a JSON document, so the feed grows to exactly the limit and
    // stays valid. The raw data must keep that padding.
    feed.resize(524288, ' ');
    EXPECT_EQ(AnnouncementManifestDecoder::decode(feed).rawData, feed);

    // One byte more is refused unparsed: the document would not even parse.
    std::string oversized = "{" + std::string(524288, ' ');
    const auto error = decodingError(oversized);
    ASSERT_TRUE(error);
    // The brace and 524288 spaces make 524289 bytes. The error carries that size, which is why the
    // value for 524290 differs from it.
    EXPECT_EQ(*error, AnnouncementDecodingError::oversized(524289));
    EXPECT_EQ(error->description(), "feed exceeds 524288 bytes (524289)");
    EXPECT_NE(*error, AnnouncementDecodingError::oversized(524290));
}

// An array is valid JSON and gets an error of its own. The texts in the list all end as malformed
// JSON, including bare values such as 5 and null, a second document after the first and an empty
// text.
TEST(AnnouncementManifestDecoder, RefusesWhatIsNotOneJSONObject) {
    EXPECT_EQ(decodingError("[]"), AnnouncementDecodingError::notAnObject());
    EXPECT_EQ(decodingError("[]")->description(), "top-level JSON value must be an object");
    for (const char* text : {"5", "", "\"x\"", "null", "{", "{\"a\":1,\"a\":1}", "{} {}",
                             "{\"schemaVersion\":1,\"feedRevision\":1,\"generatedAt\":\"2025-01-01T00:00:00Z\",\"items\":[],\"items\":[]}",
                             "{\"items\":[{\"id\":\"a\",\"id\":\"b\"}]}"}) {
        // A repeated member is refused at any depth tried here: at the top, for items, and for the
        // id inside an item. It is caught before the member names are checked, otherwise the
        // member a would be reported as not allowed.
        EXPECT_EQ(decodingError(text), AnnouncementDecodingError::invalid("malformed JSON")) << '"' << text << '"';
    }
}

// A number is judged by its value and not by its spelling: 0.1e1 and 100e-2 are both 1. Text,
// booleans and arrays are refused even where another reader might convert them.
TEST(AnnouncementManifestDecoder, WholeNumbersInAnyNumberFormButNeverBooleans) {
    const std::string rest = R"(,"feedRevision":1,"generatedAt":"2025-01-01T00:00:00Z","items":[]})";
    for (const char* accepted : {"1", "1.0", "1e0", "0.1e1", "100e-2"}) {
        EXPECT_FALSE(decodingError(std::string(R"({"schemaVersion":)") + accepted + rest)) << accepted;
    }
    // The value 0.9999999 guards against rounding: a number near 1 is not 1.
    for (const char* refused : {"2", "\"1\"", "true", "1.5", "null", "[1]", "0.9999999"}) {
        EXPECT_EQ(decodingError(std::string(R"({"schemaVersion":)") + refused + rest), AnnouncementDecodingError::invalid("schemaVersion must be 1"))
            << refused;
    }
    const std::string head = R"({"schemaVersion":1,"generatedAt":"2025-01-01T00:00:00Z","items":[],"feedRevision":)";
    // The largest 64-bit integer has to arrive digit for digit. Going through a double would turn
    // it into 9223372036854775808, one too many, which is refused below in both plain and exponent
    // form.
    EXPECT_EQ(AnnouncementManifestDecoder::decode(head + "9223372036854775807}").feedRevision, INT64_MAX);
    // A fraction in the spelling is fine as long as the value is whole: 4.5e1 is 45.
    EXPECT_EQ(AnnouncementManifestDecoder::decode(head + "4.5e1}").feedRevision, 45);
    for (const char* refused : {"0", "-1", "9223372036854775808", "9.223372036854775808e18", "1e400", "true", "\"7\""}) {
        const auto error = decodingError(head + refused + "}");
        ASSERT_TRUE(error) << refused;
        // 1e400 does not read as a number at all.
        if (std::string_view(refused) != "1e400") {
            EXPECT_EQ(error->description(), "feedRevision must be a positive integer") << refused;
        }
    }
}

// The first case has both an unknown member and a wrong version and expects the message about the
// member, so names are checked before values. The version is checked by its presence too: leaving
// it out gives the same message as a wrong number.
TEST(AnnouncementManifestDecoder, TopLevelMessagesInTheirOrder) {
    // The case with 101 items fills the array with plain numbers, so the count has to be checked
    // before any entry is looked at; otherwise the first entry would be reported as not an object.
    // A signature may be left out, but null is refused, unlike the optional members of an item.
    // Positions in messages count from zero, as in items[1] for the second item.
    expectRefusals({
        {"unknown member before a wrong version", [](JSON& f) { f["x"] = 1; f["schemaVersion"] = 2; }, "manifest.x is not allowed"},
        {"no version", [](JSON& f) { f.erase("schemaVersion"); }, "schemaVersion must be 1"},
        {"no revision", [](JSON& f) { f.erase("feedRevision"); }, "feedRevision must be a positive integer"},
        {"offset", [](JSON& f) { f["generatedAt"] = "2025-01-01T00:00:00+00:00"; }, "generatedAt must be an ISO 8601 UTC date string"},
        {"no such day", [](JSON& f) { f["generatedAt"] = "2025-02-30T00:00:00Z"; }, "generatedAt must be an ISO 8601 UTC date string"},
        {"fraction", [](JSON& f) { f["generatedAt"] = "2025-01-01T00:00:00.5Z"; }, "generatedAt must be an ISO 8601 UTC date string"},
        {"date as number", [](JSON& f) { f["generatedAt"] = 0; }, "generatedAt must be an ISO 8601 UTC date string"},
        {"date null", [](JSON& f) { f["generatedAt"] = nullptr; }, "generatedAt must be an ISO 8601 UTC date string"},
        {"no items", [](JSON& f) { f.erase("items"); }, "items must be an array"},
        {"items null", [](JSON& f) { f["items"] = nullptr; }, "items must be an array"},
        {"items object", [](JSON& f) { f["items"] = JSON::object(); }, "items must be an array"},
        {"101 malformed items", [](JSON& f) { f["items"] = JSON(std::vector<int>(101, 5)); }, "items exceeds 100"},
        {"item not an object", [](JSON& f) { f["items"].push_back("x"); }, "items[1] must be an object"},
        {"second item bad", [](JSON& f) { f["items"].push_back(minimalItem("b")); f["items"][1]["revision"] = 0; },
         "items[1].revision must be a positive integer"},
        {"duplicate identity", [](JSON& f) { f["items"].push_back(minimalItem("a", 1)); }, "duplicate identity a#1"},
        {"signature null", [](JSON& f) { f["signature"] = nullptr; }, "signature must be an object"},
        {"signature string", [](JSON& f) { f["signature"] = "sig"; }, "signature must be an object"},
        {"signature member", [](JSON& f) { f["signature"] = test::signatureObject(); f["signature"]["x"] = 1; }, "signature.x is not allowed"},
        {"algorithm case", [](JSON& f) { f["signature"] = test::signatureObject(); f["signature"]["algorithm"] = "ed25519"; },
         "signature.algorithm must be Ed25519"},
        {"no algorithm", [](JSON& f) { f["signature"] = test::signatureObject(); f["signature"].erase("algorithm"); },
         "signature.algorithm must be Ed25519"},
        {"keyID 65", [](JSON& f) { f["signature"] = test::signatureObject(); f["signature"]["keyID"] = std::string(65, 'k'); },
         "signature.keyID invalid"},
        {"keyID empty", [](JSON& f) { f["signature"] = test::signatureObject(); f["signature"]["keyID"] = ""; }, "signature.keyID invalid"},
        {"keyID number", [](JSON& f) { f["signature"] = test::signatureObject(); f["signature"]["keyID"] = 1; }, "signature.keyID invalid"},
        {"63 bytes", [](JSON& f) { f["signature"] = test::signatureObject(); f["signature"]["value"] = test::signatureValue(63); },
         "signature.value must be a 64-byte base64 Ed25519 signature"},
        {"65 bytes", [](JSON& f) { f["signature"] = test::signatureObject(); f["signature"]["value"] = test::signatureValue(65); },
         "signature.value must be a 64-byte base64 Ed25519 signature"},
        {"line break", [](JSON& f) {
             f["signature"] = test::signatureObject();
             std::string value = test::signatureValue();
             // Some base64 readers skip line breaks, and 76 is a common line length for wrapped
             // base64. Here the value has to be one unbroken run.
             value.insert(76, "\n");
             f["signature"]["value"] = value;
         },
         "signature.value must be a 64-byte base64 Ed25519 signature"},
        {"no padding", [](JSON& f) {
             f["signature"] = test::signatureObject();
             std::string value = test::signatureValue();
             // A 64-byte signature takes 88 base64 characters, the last two of them padding.
             // Removing both leaves the data complete, yet the value is refused because the
             // padding is required.
             value.pop_back();
             value.pop_back();
             f["signature"]["value"] = value;
         },
         "signature.value must be a 64-byte base64 Ed25519 signature"},
    });
}

// Covers each member of an item with values just outside its limit or of the wrong type. Messages
// begin with the path of the member, so a wrong index or name in the text fails the case as well.
TEST(AnnouncementManifestDecoder, ItemMessagesInTheirOrder) {
    // The helpers below put a valid part into the item first, and a case then spoils one thing in
    // it. This way the message can only come from that one change. They are captured by reference,
    // which works because the table is run before this function returns.
    const auto withImage = [](JSON& f) { item0(f)["image"] = test::imageMedia(); };
    const auto image = [](JSON& f) -> JSON& { return item0(f)["image"]; };
    // Builds a video from the image by replacing path and type. The digest can stay, because the
    // new path is made from the same digest text.
    const auto withVideo = [](JSON& f) {
        JSON video = test::imageMedia();
        video["path"] = "/media/" + test::digestText + ".mp4";
        video["mimeType"] = "video/mp4";
        item0(f)["video"] = video;
    };
    // The address is taken as JSON and not as a string, so that one case can pass the number 5.
    const auto withLink = [](JSON& f, JSON url) { item0(f)["link"] = {{"label", "More"}, {"url", std::move(url)}}; };
    const std::string urlMessage = "items[0].link.url must be an https URL without credentials";
    // This message covers several faults at once: an extension that is not supported, a type that
    // does not fit the extension, and a file name that differs from the digest.
    const std::string contentAddress = "items[0].image must use a content-addressed media path and a supported matching media type";
    // The shape of the path is checked before its content address. The path of 201 characters,
    // seven for the prefix and 194 letters, has no extension either, yet it gets this message.
    const std::string pathMessage = "items[0].image.path must be a relative path under /media/ without query, fragment, scheme or traversal";
    // Sizes sit one step over each limit. The message limit counts bytes: 6667 euro signs of three
    // bytes make 20001, although they are far fewer than 20000 characters. The title limit counts
    // characters, so it takes 201 family emoji to pass it. An expiry equal to the publication date
    // is refused, as it must be later. A title that is empty counts as no content at all, and so
    // does an empty message.
    expectRefusals({
        {"unknown member", [](JSON& f) { item0(f)["x"] = 1; item0(f)["id"] = ""; }, "items[0].x is not allowed"},
        {"id with a space", [](JSON& f) { item0(f)["id"] = "a b"; }, "items[0].id must be 1...120 characters of [A-Za-z0-9._-]"},
        {"id with é", [](JSON& f) { item0(f)["id"] = "caf\u00e9"; }, "items[0].id must be 1...120 characters of [A-Za-z0-9._-]"},
        {"id empty", [](JSON& f) { item0(f)["id"] = ""; }, "items[0].id must be 1...120 characters of [A-Za-z0-9._-]"},
        {"id 121", [](JSON& f) { item0(f)["id"] = std::string(121, 'a'); }, "items[0].id must be 1...120 characters of [A-Za-z0-9._-]"},
        {"id number", [](JSON& f) { item0(f)["id"] = 1; }, "items[0].id must be 1...120 characters of [A-Za-z0-9._-]"},
        {"revision 0", [](JSON& f) { item0(f)["revision"] = 0; }, "items[0].revision must be a positive integer"},
        {"revision text", [](JSON& f) { item0(f)["revision"] = "1"; }, "items[0].revision must be a positive integer"},
        {"no publishedAt", [](JSON& f) { item0(f).erase("publishedAt"); }, "items[0].publishedAt must be an ISO 8601 UTC date string"},
        {"expiresAt offset", [](JSON& f) { item0(f)["expiresAt"] = "2025-01-02T00:00:00-01:00"; },
         "items[0].expiresAt must be an ISO 8601 UTC date string"},
        {"expires when published", [](JSON& f) { item0(f)["expiresAt"] = test::publishedAtText; }, "items[0].expiresAt must be after publishedAt"},
        {"expires before", [](JSON& f) { item0(f)["expiresAt"] = "2024-12-31T23:59:59Z"; }, "items[0].expiresAt must be after publishedAt"},
        {"version with v", [](JSON& f) { item0(f)["minimumAppVersion"] = "v1.2"; },
         "items[0].minimumAppVersion must be a dotted numeric version string"},
        {"version number", [](JSON& f) { item0(f)["minimumAppVersion"] = 1; },
         "items[0].minimumAppVersion must be a dotted numeric version string"},
        {"channels empty", [](JSON& f) { item0(f)["channels"] = JSON::array(); }, "items[0].channels must be a non-empty array of short strings"},
        {"channel empty", [](JSON& f) { item0(f)["channels"] = {""}; }, "items[0].channels must be a non-empty array of short strings"},
        {"channel 41", [](JSON& f) { item0(f)["channels"] = {std::string(41, 'c')}; },
         "items[0].channels must be a non-empty array of short strings"},
        {"17 channels", [](JSON& f) { item0(f)["channels"] = std::vector<std::string>(17, "c"); },
         "items[0].channels must be a non-empty array of short strings"},
        {"channel number", [](JSON& f) { item0(f)["channels"] = {1}; }, "items[0].channels must be a non-empty array of short strings"},
        {"editions text", [](JSON& f) { item0(f)["editions"] = "a"; }, "items[0].editions must be a non-empty array of short strings"},
        {"priority capital", [](JSON& f) { item0(f)["priority"] = "High"; }, "items[0].priority invalid"},
        {"priority number", [](JSON& f) { item0(f)["priority"] = 2; }, "items[0].priority invalid"},
        {"title 201", [&](JSON& f) { item0(f)["title"] = repeated(family, 201); }, "items[0].title must be a string of at most 200 characters"},
        {"title number", [](JSON& f) { item0(f)["title"] = 1; }, "items[0].title must be a string of at most 200 characters"},
        {"message 20001 letters", [](JSON& f) { item0(f)["message"] = std::string(20001, 'm'); },
         "items[0].message must be a string of at most 20000 UTF-8 bytes"},
        {"message 6667 euro signs", [](JSON& f) { item0(f)["message"] = repeated("\u20ac", 6667); },
         "items[0].message must be a string of at most 20000 UTF-8 bytes"},
        {"image not an object", [](JSON& f) { item0(f)["image"] = "x"; }, "items[0].image must be an object or null"},
        {"image member", [&](JSON& f) { withImage(f); image(f)["x"] = 1; }, "items[0].image.x is not allowed"},
        {"image path outside", [&](JSON& f) { withImage(f); image(f)["path"] = "/other/" + test::digestText + ".png"; }, pathMessage},
        {"image path traversal", [&](JSON& f) { withImage(f); image(f)["path"] = "/media/../" + test::digestText + ".png"; }, pathMessage},
        {"image path query", [&](JSON& f) { withImage(f); image(f)["path"] = test::imagePath + "?a"; }, pathMessage},
        {"image path double slash", [&](JSON& f) { withImage(f); image(f)["path"] = "/media//" + test::digestText + ".png"; }, pathMessage},
        {"image path 201", [&](JSON& f) { withImage(f); image(f)["path"] = "/media/" + std::string(194, 'a'); }, pathMessage},
        {"mimeType empty", [&](JSON& f) { withImage(f); image(f)["mimeType"] = ""; }, "items[0].image.mimeType required"},
        {"image byteLength 0", [&](JSON& f) { withImage(f); image(f)["byteLength"] = 0; }, "items[0].image.byteLength must be 1...5242880"},
        {"image byteLength over", [&](JSON& f) { withImage(f); image(f)["byteLength"] = 5242881; },
         "items[0].image.byteLength must be 1...5242880"},
        {"video byteLength over", [&](JSON& f) { withVideo(f); item0(f)["video"]["byteLength"] = 52428801; },
         "items[0].video.byteLength must be 1...52428800"},
        {"sha256 short", [&](JSON& f) { withImage(f); image(f)["sha256"] = std::string(63, 'a'); }, "items[0].image.sha256 must be 64 hex characters"},
        {"sha256 not hex", [&](JSON& f) { withImage(f); image(f)["sha256"] = std::string(63, 'a') + "g"; },
         "items[0].image.sha256 must be 64 hex characters"},
        {"extension in capitals", [&](JSON& f) { withImage(f); image(f)["path"] = "/media/" + test::digestText + ".PNG"; }, contentAddress},
        {"gif image", [&](JSON& f) {
             withImage(f);
             // Extension and type agree with each other and the name still matches the digest, so
             // the refusal can only be due to gif not being supported.
             image(f)["path"] = "/media/" + test::digestText + ".gif";
             image(f)["mimeType"] = "image/gif";
         },
         contentAddress},
        {"gif video", [&](JSON& f) {
             withVideo(f);
             // The same agreeing pair is tried as a video, so gif is refused in both places.
             item0(f)["video"]["path"] = "/media/" + test::digestText + ".gif";
             item0(f)["video"]["mimeType"] = "image/gif";
         },
         "items[0].video must use a content-addressed media path and a supported matching media type"},
        {"video png", [&](JSON& f) {
             withVideo(f);
             // This path and type are the ones a valid image uses. Under video they are refused,
             // so the supported types depend on which member holds the media.
             item0(f)["video"]["path"] = test::imagePath;
             item0(f)["video"]["mimeType"] = "image/png";
         },
         "items[0].video must use a content-addressed media path and a supported matching media type"},
        {"type not matching", [&](JSON& f) { withImage(f); image(f)["mimeType"] = "image/jpeg"; }, contentAddress},
        {"other digest", [&](JSON& f) { withImage(f); image(f)["sha256"] = std::string(64, 'b'); }, contentAddress},
        {"no extension", [&](JSON& f) { withImage(f); image(f)["path"] = "/media/" + test::digestText; }, contentAddress},
        {"altText 501", [&](JSON& f) { withImage(f); image(f)["altText"] = std::string(501, 't'); },
         "items[0].image.altText must be a string of at most 500 characters"},
        {"image and video", [&](JSON& f) { withImage(f); withVideo(f); }, "items[0]: image and video are mutually exclusive"},
        {"only an empty title", [](JSON& f) { item0(f)["title"] = ""; }, "items[0]: at least one of title, message, image, video is required"},
        {"empty title and message", [](JSON& f) { item0(f)["title"] = ""; item0(f)["message"] = ""; },
         "items[0]: at least one of title, message, image, video is required"},
        {"link not an object", [](JSON& f) { item0(f)["link"] = "https://h/x"; }, "items[0].link must be an object"},
        {"link member", [&](JSON& f) { withLink(f, "https://h/x"); item0(f)["link"]["x"] = 1; }, "items[0].link.x is not allowed"},
        {"label empty", [&](JSON& f) { withLink(f, "https://h/x"); item0(f)["link"]["label"] = ""; }, "items[0].link.label must be 1...80 characters"},
        {"label 81", [&](JSON& f) { withLink(f, "https://h/x"); item0(f)["link"]["label"] = std::string(81, 'l'); },
         "items[0].link.label must be 1...80 characters"},
        {"http", [&](JSON& f) { withLink(f, "http://h/x"); }, urlMessage},
        {"no authority", [&](JSON& f) { withLink(f, "https:///x"); }, urlMessage},
        {"one slash", [&](JSON& f) { withLink(f, "https:/x"); }, urlMessage},
        {"no slashes", [&](JSON& f) { withLink(f, "https:x"); }, urlMessage},
        {"user", [&](JSON& f) { withLink(f, "https://u@h/x"); }, urlMessage},
        {"user and password", [&](JSON& f) { withLink(f, "https://u:p@h/x"); }, urlMessage},
        {"empty user information", [&](JSON& f) { withLink(f, "https://@h/x"); }, urlMessage},
        {"relative", [&](JSON& f) { withLink(f, "/x"); }, urlMessage},
        {"not a URL", [&](JSON& f) { withLink(f, "https://h x/"); }, urlMessage},
        {"url number", [&](JSON& f) { withLink(f, 5); }, urlMessage},
    });
}

// The counterpart to the refusals: values exactly at a limit must pass. The id is seven characters
// covering each allowed kind plus 113 letters, which makes 120. The message is 19998 letters plus
// one accented letter of two bytes, which makes 20000 bytes. The 200 family emoji take 5000 bytes
// and still count as 200 characters.
TEST(AnnouncementManifestDecoder, AcceptsTheEdgesOfEveryLimit) {
    expectAccepted({
        {"id of every allowed kind, 120 long", [](JSON& f) { item0(f)["id"] = "Az09._-" + std::string(113, 'x'); }},
        {"title of 200 family emoji", [&](JSON& f) { item0(f)["title"] = repeated(family, 200); }},
        {"message of 20000 bytes", [](JSON& f) { item0(f)["message"] = std::string(19998, 'm') + "\u00e9"; }},
        {"channels null", [](JSON& f) { item0(f)["channels"] = nullptr; }},
        {"16 channels of 40", [](JSON& f) { item0(f)["channels"] = std::vector<std::string>(16, std::string(40, 'c')); }},
        {"optionals null", [](JSON& f) {
             // For these members null means the same as leaving them out. The item stays valid
             // because the minimal feed already gives it a title.
             for (const char* key : {"expiresAt", "minimumAppVersion", "editions", "priority", "message", "image", "video", "link"}) {
                 item0(f)[key] = nullptr;
             }
         }},
        {"keyID of 64 emoji", [&](JSON& f) { f["signature"] = test::signatureObject(); f["signature"]["keyID"] = repeated(family, 64); }},
        {"link scheme in capitals", [](JSON& f) { item0(f)["link"] = {{"label", "More"}, {"url", "HTTPS://h/x"}}; }},
        {"image at its limit", [](JSON& f) { item0(f)["image"] = test::imageMedia(); item0(f)["image"]["byteLength"] = 5242880; }},
        {"only an image", [](JSON& f) { item0(f).erase("title"); item0(f)["image"] = test::imageMedia(); }},
        {"same id at two revisions", [](JSON& f) { f["items"].push_back(minimalItem("a", 2)); }},
        {"no items", [](JSON& f) { f["items"] = JSON::array(); }},
        {"100 items", [](JSON& f) {
             f["items"] = JSON::array();
             // All hundred items share one id and differ by revision. That is enough to make them
             // distinct, since only the pair of id and revision must be unique.
             for (int i = 0; i < 100; ++i) f["items"].push_back(minimalItem("a", i + 1));
         }},
    });
}

// Fills the optional members and chooses values whose stored form could differ from the written
// one, such as capitals, empty texts and a leading zero. The expected manifest is built by hand
// and compared as a whole.
TEST(AnnouncementManifestDecoder, BuildsTheRecordsFromTheDocument) {
    JSON feed = minimalFeed();
    feed["feedRevision"] = 7;
    feed["generatedAt"] = "2025-03-01T09:30:00Z";
    feed["signature"] = test::signatureObject();
    JSON& item = item0(feed);
    item["id"] = "a.b-c_d";
    item["revision"] = 12;
    item["expiresAt"] = "2025-02-01T00:00:00Z";
    item["minimumAppVersion"] = "01.2";
    item["channels"] = {"beta"};
    item["editions"] = {"a", "b"};
    item["priority"] = "high";
    // An empty message is accepted beside a title but is not stored: the expected first item
    // leaves its message unset.
    item["message"] = "";
    item["image"] = test::imageMedia();
    // The type is matched against the extension without regard to case, but it is stored as
    // written.
    item["image"]["mimeType"] = "IMAGE/PNG";
    // Capital hex digits still match the digest in the path. The stored digest is the lower case
    // text used there, so later comparisons need not care about case.
    item["image"]["sha256"] = std::string(64, 'A');
    // Unlike the empty message, an empty alternative text is kept as an empty string.
    item["image"]["altText"] = "";
    item["link"] = {{"label", "More"}, {"url", "https://Example.COM/x"}};
    // The second item repeats the id with a lower revision. It must stay in second place, so items
    // are neither sorted nor merged by id.
    feed["items"].push_back(minimalItem("a.b-c_d", 2));
    feed["items"][1].erase("title");
    feed["items"][1]["message"] = "Body";
    // The indented form is decoded first, and the compact form of the same feed is used at the end
    // for comparison.
    const std::string text = feed.dump(2);

    const AnnouncementManifest manifest = AnnouncementManifestDecoder::decode(text);
    AnnouncementItem first;
    first.identity = {"a.b-c_d", 12};
    // The publication date is required and is therefore unwrapped, whereas the expiry below stays
    // optional and takes the parse result as it is.
    first.publishedAt = *parseStrictISO8601("2025-01-01T00:00:00Z");
    first.expiresAt = parseStrictISO8601("2025-02-01T00:00:00Z");
    first.minimumAppVersion = "01.2";
    first.channels = {"beta"};
    first.editions = {"a", "b"};
    first.priority = AnnouncementPriority::high;
    first.title = "Hello";
    first.image = AnnouncementMedia{test::imagePath, "IMAGE/PNG", 10, test::digestText, ""};
    first.link = AnnouncementLink{"More", "https://Example.COM/x"};
    AnnouncementItem second;
    second.identity = {"a.b-c_d", 2};
    second.publishedAt = first.publishedAt;
    second.message = "Body";
    AnnouncementManifest expected;
    expected.feedRevision = 7;
    expected.generatedAt = *parseStrictISO8601("2025-03-01T09:30:00Z");
    expected.items = {first, second};
    // The base64 value has been decoded to its 64 bytes. The test decodes the signature but does
    // not check it against a key.
    expected.signature = AnnouncementSignature{"Ed25519", "k", std::vector<std::uint8_t>(64, 7)};
    // The raw data is the received text itself, not the document written out again.
    expected.rawData = text;
    EXPECT_EQ(manifest, expected);
    EXPECT_EQ(manifest.items[0].id(), "a.b-c_d#12");
    EXPECT_EQ(manifest.items[1].id(), "a.b-c_d#2");
    // The stored address keeps the capitals of the feed; only the host derived from it is in lower
    // case.
    EXPECT_EQ(manifest.items[0].link->destinationHost(), "example.com");
    EXPECT_FALSE(AnnouncementManifestDecoder::decode(minimalFeed().dump()).signature);

    // The same bytes give the same manifest; other spacing gives another one.
    EXPECT_EQ(AnnouncementManifestDecoder::decode(text), manifest);
    const AnnouncementManifest respaced = AnnouncementManifestDecoder::decode(feed.dump());
    EXPECT_NE(respaced, manifest);
    // Both texts hold the same document, so the items agree. The manifests differ because equality
    // includes the raw data, and that contains the spacing.
    EXPECT_EQ(respaced.items, manifest.items);
}

}  // namespace korvel
