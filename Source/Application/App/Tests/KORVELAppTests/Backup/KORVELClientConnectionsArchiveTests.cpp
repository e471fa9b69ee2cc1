/*
 * Checks the Client Connections archive by writing payloads to a temporary folder, then comparing
 * raw bytes, decoded payloads and error texts. A plain file is a 23-byte head, the JSON and a
 * SHA-256 digest; a sealed file adds a round count, salt and nonce before the ciphertext and ends
 * in a tag. The fixed offsets in the tests follow from these two layouts, so a format change has
 * to be carried through all of them and through the Python script. Payload builders feed the
 * tests, and a helper turns thrown errors into text that can be compared with the constants at the
 * top.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Backup/KORVELClientConnectionsArchive.h"
#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELPlatform/AtomicFile.h"
#include "KORVELPlatform/Cancellation.h"
#include "KORVELPlatform/SHA256.h"
#include "KORVELTestSupport/Command.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"
#include "Providers/ProviderClientError.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
namespace Archive = KORVELClientConnectionsArchive;
using Payload = KORVELClientConnectionsBackupPayload;
using Case = Archive::ArchiveError::Case;

const std::string damagedText = "This file is not a supported Client Connections backup, or it is damaged.";
const std::string passwordRequiredText = "Enter the password for this Client Connections backup.";
const std::string invalidPasswordText = "Use a backup password of at least 12 characters and at most 1,024 UTF-8 bytes.";
const std::string authenticationText = "The backup password is incorrect or the encrypted file was damaged.";
const std::string existsText = "A file already exists at the backup destination. Choose a new name.";
const std::string password = "correct horse battery";

// The model name carries a precomposed é so that the JSON holds text outside ASCII and byte counts
// differ from character counts.
ProviderConnection portableConnection(std::string name = "Lab") {
    ProviderConnection connection;
    connection.name = std::move(name);
    connection.baseURL = "https://api.example.com/V1";
    connection.enabled = true;
    connection.models = {{"caf\u00E9", true}, {"off", false}};
    return connection;
}

// The default target repeats the first entry's id and version and names its enabled model, so the
// payload is consistent in itself. With no credential in it, it may be written without a password.
Payload plainPayload() {
    Payload payload;
    const ProviderConnection connection = portableConnection();
    payload.entries = {{connection, std::nullopt}, {portableConnection("Second"), std::nullopt}};
    payload.defaultTarget = KORVELProviderTarget{connection.id, "caf\u00E9", connection.version};
    return payload;
}

// The credential repeats the id, base URL, authentication and header name of the connection it
// belongs to. Build it from the entry in this payload, because a second call to plainPayload would
// make another connection.
Payload payloadWithKey() {
    Payload payload = plainPayload();
    const ProviderConnection& connection = payload.entries[0].configuration;
    payload.entries[0].credential =
        KORVELClientBoundCredential{connection.id, connection.baseURL, connection.authentication, connection.headerName, "sk-test-secret"};
    return payload;
}

// This is the same compact text that the archive stores, so its size can be used directly in
// offsets such as 23 + json.size().
std::string jsonOf(const Payload& payload) { return toJSON(payload).dump(); }

// The text of whatever the operation throws, or "" when it returns.
template <class Operation>
std::string failure(Operation&& operation) {
    // An operation that returns gives an empty string, so a refusal that fails to happen shows up
    // as a mismatch with the expected text. Exceptions of other types pass through and fail the
    // test.
    try {
        operation();
        return "";
    } catch (const Error& error) {
        return error.description();
    } catch (const CancellationError&) {
        return "cancelled";
    }
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename().string());
    return names;
}

bool hasTemporaryFile(const fs::path& folder) {
    for (const std::string& name : namesIn(folder)) {
        if (name.starts_with(Archive::temporaryFilePrefix)) return true;
    }
    return false;
}

// An independent sealer and opener on Python's cryptography package, for files this program did
// not write and for reading what it wrote.
const char* pythonFixture = R"PY(
import hashlib, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from cryptography.hazmat.primitives import hashes

def key(password, salt, rounds):
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=rounds).derive(password)

command = sys.argv[1]
password = sys.argv[2].encode("utf-8")
if command == "seal":
    rounds = int(sys.argv[3])
    json = open(sys.argv[4], "rb").read()
    salt, nonce = os.urandom(16), os.urandom(12)
    header = b"KORVEL-CLIENT-BACKUP\n\x01\x01" + rounds.to_bytes(4, "big") + salt
    sealed = AESGCM(key(password, salt, rounds)).encrypt(nonce, json, header)
    open(sys.argv[5], "wb").write(header + nonce + sealed)
else:
    data = open(sys.argv[3], "rb").read()
    rounds = int.from_bytes(data[23:27], "big")
    plain = AESGCM(key(password, data[27:43], rounds)).decrypt(data[43:55], data[55:], data[:43])
    sys.stdout.buffer.write(plain)
)PY";

class KORVELClientConnectionsArchiveTests : public ::testing::Test {
protected:
    fs::path file(const std::string& name) const { return folder.path() / name; }

    // The script is written into the test folder on first use and stays there. A test that expects
    // the folder to be empty must therefore make that check before it calls this.
    std::string python(const std::string& arguments) const {
        const fs::path script = folder.path() / "fixture.py";
        if (!fs::exists(script)) test::writeFile(script, pythonFixture);
        return test::runCommand("/usr/bin/python3 " + test::shellQuoted(script) + " " + arguments, "");
    }

    // The round count is part of the output name, so files sealed with 600,000 and 2,000,000
    // rounds stand side by side, while payload.json is written again on each call.
    std::string sealedByPython(const Payload& payload, std::uint32_t rounds) const {
        const fs::path json = file("payload.json");
        const fs::path out = file("python-" + std::to_string(rounds) + ".korvelclientbackup");
        test::writeFile(json, jsonOf(payload));
        python("seal " + test::shellQuoted(password) + " " + std::to_string(rounds) + " " + test::shellQuoted(json) + " " +
               test::shellQuoted(out));
        return test::readFile(out);
    }

    test::TemporaryFolder folder;
};

TEST_F(KORVELClientConnectionsArchiveTests, FilesFollowTheLayoutAndAreReadBackToTheSamePayload) {
    const Payload plain = plainPayload();
    const std::string json = jsonOf(plain);
    Archive::write(plain, file("plain.korvelclientbackup"), std::nullopt);
    const std::string bytes = test::readFile(file("plain.korvelclientbackup"));
    // 55 is 21 bytes of magic, one version byte, one mode byte and 32 bytes of digest. It is an
    // ASSERT because substr below throws when its start lies past the end.
    ASSERT_EQ(bytes.size(), 55 + json.size());
    EXPECT_EQ(bytes.substr(0, 21), "KORVEL-CLIENT-BACKUP\n");
    // The explicit length keeps the zero byte; without it the string would end after \x01 and the
    // comparison would cover one byte too few.
    EXPECT_EQ(bytes.substr(21, 2), std::string("\x01\x00", 2));
    EXPECT_EQ(bytes.substr(23, json.size()), json);
    // The digest covers the head as well as the JSON, so a change to the version or mode byte
    // breaks it too.
    const SHA256::Digest digest = SHA256::digest(std::string_view(bytes).substr(0, 23 + json.size()));
    EXPECT_EQ(bytes.substr(23 + json.size()), std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
    EXPECT_EQ(Archive::mode(bytes), Archive::Mode::plain);
    EXPECT_EQ(Archive::decode(Archive::readFile(file("plain.korvelclientbackup")), std::nullopt),
              (Archive::ReadResult{plain, false}));

    const Payload keyed = payloadWithKey();
    const std::string keyedJSON = jsonOf(keyed);
    Archive::write(keyed, file("one.korvelclientbackup"), password);
    Archive::write(keyed, file("two.korvelclientbackup"), password);
    const std::string one = test::readFile(file("one.korvelclientbackup"));
    const std::string two = test::readFile(file("two.korvelclientbackup"));
    // 71 is the 23-byte head, 4 bytes of round count, 16 of salt, 12 of nonce and the 16-byte tag.
    // GCM ciphertext is as long as its plaintext, so the JSON size is added unchanged.
    ASSERT_EQ(one.size(), 71 + keyedJSON.size());
    EXPECT_EQ(one.substr(0, 21), "KORVEL-CLIENT-BACKUP\n");
    // After version 1 and mode 1 comes the round count in big-endian order: 00 09 27 C0 is
    // 600,000.
    EXPECT_EQ(one.substr(21, 6), std::string("\x01\x01\x00\x09\x27\xC0", 6));
    EXPECT_EQ(one.find("sk-test-secret"), std::string::npos);
    EXPECT_EQ(Archive::mode(one), Archive::Mode::password);
    // Both files hold the same payload under the same password, so these differences can only come
    // from values drawn anew for each write. Reusing a nonce with the same key would break
    // AES-GCM.
    EXPECT_NE(one.substr(27, 16), two.substr(27, 16)) << "salt";
    EXPECT_NE(one.substr(43, 12), two.substr(43, 12)) << "nonce";
    EXPECT_NE(one.substr(55, keyedJSON.size()), two.substr(55, keyedJSON.size())) << "ciphertext";
    EXPECT_EQ(Archive::decode(two, password), (Archive::ReadResult{keyed, true}));

    for (const std::string name : {"plain.korvelclientbackup", "one.korvelclientbackup"}) {
        struct stat status {};
        ASSERT_EQ(::stat(file(name).c_str(), &status), 0);
        // The mask drops the file type and keeps the permission, set-id and sticky bits, so the
        // check demands owner read and write and nothing more.
        EXPECT_EQ(status.st_mode & 07777, 0600u) << name;
    }
    EXPECT_FALSE(hasTemporaryFile(folder.path()));
}

TEST_F(KORVELClientConnectionsArchiveTests, AnIndependentImplementationOpensWhatWeSealAndSealsWhatWeOpen) {
    const Payload keyed = payloadWithKey();
    Archive::write(keyed, file("ours.korvelclientbackup"), password);
    EXPECT_EQ(python("open " + test::shellQuoted(password) + " " + test::shellQuoted(file("ours.korvelclientbackup"))), jsonOf(keyed));

    // These are the two ends of the accepted range: the next test shows 599,999 and 2,000,001
    // being refused.
    for (const std::uint32_t rounds : {600'000u, 2'000'000u}) {
        EXPECT_EQ(Archive::decode(sealedByPython(keyed, rounds), password), (Archive::ReadResult{keyed, true})) << rounds;
    }
}

TEST_F(KORVELClientConnectionsArchiveTests, AnyChangedByteOrRoundCountIsRefused) {
    const Payload keyed = payloadWithKey();
    Archive::write(keyed, file("sealed"), password);
    const std::string sealed = test::readFile(file("sealed"));
    // What remains after the fixed 71 bytes is the ciphertext length, so 55 + n is the first byte
    // of the tag and 55 + n + 15 is the last byte of the file.
    const std::size_t n = sealed.size() - 71;
    struct Flip {
        const char* what;
        std::size_t offset;
    };
    for (const Flip flip : {Flip{"salt first", 27}, Flip{"salt last", 42}, Flip{"nonce", 43}, Flip{"nonce last", 54},
                            Flip{"ciphertext", 55 + n / 2}, Flip{"tag", 55 + n}, Flip{"tag last", sealed.size() - 1}}) {
        std::string bytes = sealed;
        bytes[flip.offset] = static_cast<char>(bytes[flip.offset] ^ 0x01);
        EXPECT_EQ(failure([&] { Archive::decode(bytes, password); }), authenticationText) << flip.what;
    }
    // Writes the count over bytes 23 to 26, highest byte first. For 700,000 that gives 00 0A AE
    // 60.
    const auto withRounds = [&](std::uint32_t rounds) {
        std::string bytes = sealed;
        for (int i = 0; i < 4; ++i) bytes[23 + i] = static_cast<char>((rounds >> (24 - 8 * i)) & 0xFF);
        return bytes;
    };
    // 700,000 lies within the range, so the key is derived and the tag then fails, as both the key
    // and the authenticated header have changed. A count outside the range is reported as damage
    // instead of a wrong password.
    EXPECT_EQ(failure([&] { Archive::decode(withRounds(700'000), password); }), authenticationText);
    EXPECT_EQ(failure([&] { Archive::decode(withRounds(599'999), password); }), damagedText);
    EXPECT_EQ(failure([&] { Archive::decode(withRounds(2'000'001), password); }), damagedText);
    // Cut to 71 bytes, the file has room for the header, nonce and a tag but for no ciphertext.
    // That counts as damage and is found without blaming the password.
    EXPECT_EQ(failure([&] { Archive::decode(sealed.substr(0, 71), password); }), damagedText);

    const Payload plain = plainPayload();
    Archive::write(plain, file("plain"), std::nullopt);
    const std::string clear = test::readFile(file("plain"));
    // The four offsets are the first JSON byte, the middle of the file, and the first and last
    // bytes of the digest.
    for (const std::size_t offset : {std::size_t{23}, clear.size() / 2, clear.size() - 32, clear.size() - 1}) {
        std::string bytes = clear;
        bytes[offset] = static_cast<char>(bytes[offset] ^ 0x20);
        EXPECT_EQ(failure([&] { Archive::decode(bytes, std::nullopt); }), damagedText) << offset;
    }
    // Offsets 0 and 20 are the ends of the magic and 21 is the version. All three are refused by
    // mode() alone, which callers can use before they have a password.
    for (const std::size_t offset : {std::size_t{0}, std::size_t{20}, std::size_t{21}}) {
        std::string bytes = clear;
        bytes[offset] = static_cast<char>(bytes[offset] ^ 0x04);
        EXPECT_EQ(failure([&] { Archive::mode(bytes); }), damagedText) << offset;
    }
    std::string modeTwo = clear;
    modeTwo[22] = 0x02;
    EXPECT_EQ(failure([&] { Archive::mode(modeTwo); }), damagedText);

    // Only the mode byte changes here. The missing password is reported before the round count is
    // looked at, since the same bytes with a password are refused as damaged.
    std::string switched = clear;
    switched[22] = 0x01;
    EXPECT_EQ(failure([&] { Archive::decode(switched, std::nullopt); }), passwordRequiredText);
    // Its JSON now stands where the round count belongs: "{\"de" is far beyond 2,000,000.
    EXPECT_EQ(failure([&] { Archive::decode(switched, password); }), damagedText);
    EXPECT_EQ(failure([&] { Archive::decode(clear, password); }), damagedText) << "a password for a plain file";

    // A plain file may carry no key even when its digest is right.
    std::string withKey = Archive::magic() + std::string("\x01\x00", 2) + jsonOf(keyed);
    // The digest is computed over the altered content so that the file passes the integrity check
    // and the refusal must come from the rule about its content.
    const SHA256::Digest digest = SHA256::digest(withKey);
    withKey.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    EXPECT_EQ(failure([&] { Archive::decode(withKey, std::nullopt); }), "The Client backup has unsupported or duplicate connections.");
    std::string notJSON = Archive::magic() + std::string("\x01\x00", 2) + "{\"entries\":";
    const SHA256::Digest notJSONDigest = SHA256::digest(notJSON);
    notJSON.append(reinterpret_cast<const char*>(notJSONDigest.data()), notJSONDigest.size());
    EXPECT_EQ(failure([&] { Archive::decode(notJSON, std::nullopt); }), damagedText);
}

TEST_F(KORVELClientConnectionsArchiveTests, PasswordsAreComposedThenCountedAsCharactersAndBytes) {
    struct Sample {
        const char* what;
        std::string text;
        bool valid;
    };
    std::string flags;
    // One flag is two regional indicators of four UTF-8 bytes each, so it is one character, two
    // code points and 8 bytes. Eleven flags make 22 code points and must still fail, which shows
    // that whole characters are counted.
    for (int i = 0; i < 12; ++i) flags += "\U0001F1E9\U0001F1EA";
    const std::string elevenFlags = flags.substr(0, 11 * 8);
    // The last sample has 512 pairs of three bytes each; composing turns each pair into a two-byte
    // é, which gives exactly 1,024. Twelve spaces are refused despite their length, while white
    // space around twelve letters does no harm.
    const std::vector<Sample> samples = {
        {"11 characters", "abcdefghijk", false},
        {"12 characters", "abcdefghijkl", true},
        {"twelve spaces", std::string(12, ' '), false},
        {"white space around", "\n  abcdefghijkl \t", true},
        {"twelve flags", flags, true},
        {"eleven flags", elevenFlags, false},
        {"1,024 bytes", std::string(1024, 'p'), true},
        {"1,025 bytes", std::string(1025, 'p'), false},
        {"1,024 bytes once composed", test::repeated("e\u0301", 512), true},  // 1,536 bytes decomposed
    };
    for (const Sample& sample : samples) EXPECT_EQ(Archive::isValidPassword(sample.text), sample.valid) << sample.what;

    const Payload keyed = payloadWithKey();
    EXPECT_EQ(failure([&] { Archive::write(keyed, file("short"), std::string("abcdefghijk")); }), invalidPasswordText);
    EXPECT_EQ(failure([&] { Archive::write(keyed, file("spaces"), std::string(12, ' ')); }), invalidPasswordText);
    EXPECT_TRUE(namesIn(folder.path()).empty());

    // Both spellings look alike but differ in bytes. Opening with the decomposed one works only if
    // composition happens before the key is derived, on writing and on reading alike.
    const std::string precomposed = "caf\u00E9-caf\u00E9-caf\u00E9";
    const std::string decomposed = "cafe\u0301-cafe\u0301-cafe\u0301";
    Archive::write(keyed, file("accented"), precomposed);
    const std::string accented = test::readFile(file("accented"));
    EXPECT_EQ(Archive::decode(accented, decomposed).payload, keyed);
    // The length rule binds new files only: on opening, a short password is tried like any other
    // and fails as a wrong one.
    EXPECT_EQ(failure([&] { Archive::decode(accented, std::string("abcdefghijk")); }), authenticationText);
    EXPECT_EQ(failure([&] { Archive::decode(accented, std::nullopt); }), passwordRequiredText);
    EXPECT_EQ(failure([&] { Archive::decode(accented, std::string("caf\u00E9-caf\u00E9-cafe")); }), authenticationText);

    Archive::write(keyed, file("flags"), flags);
    EXPECT_EQ(Archive::decode(test::readFile(file("flags")), flags).payload, keyed);
}

// A plain payload whose compact JSON is exactly `bytes` long, spread over connections with many
// long model identifiers; the last identifier takes up what is left.
Payload payloadOfJSONSize(std::size_t bytes) {
    Payload payload;
    std::size_t serial = 0;
    // The serial number keeps identifiers distinct, and resize pads with m or cuts to the wanted
    // length. A length of 1 keeps just the first digit.
    const auto modelID = [&](std::size_t length) {
        std::string id = std::to_string(serial++) + "-";
        id.resize(length, 'm');
        return id;
    };
    const auto size = [&] { return jsonOf(payload).size(); };
    const auto models = [&]() -> std::vector<ProviderModelChoice>& { return payload.entries.back().configuration.models; };
    payload.entries.push_back({portableConnection(), std::nullopt});
    models() = {{modelID(500), false}};
    const std::size_t one = size();
    models().push_back({modelID(500), false});
    // Measured rather than assumed, so the builder keeps working when the JSON of a model gains or
    // loses a field.
    const std::size_t perModel = size() - one;  // with its comma
    while (true) {
        const std::size_t now = size();
        if (now + 2 * perModel > bytes) break;
        // The quotient is at least 2 here, so each pass adds at least one model and the loop ends.
        // Subtracting 1 holds back room for the final fitting: if perModel were 530 with 5,300
        // bytes left, nine models would go in and 530 bytes would remain.
        const std::size_t room = std::min((bytes - now) / perModel - 1, 2000 - models().size());
        for (std::size_t i = 0; i < room; ++i) models().push_back({modelID(500), false});
        if (models().size() == 2000) {
            payload.entries.push_back({portableConnection("Part " + std::to_string(payload.entries.size())), std::nullopt});
            models() = {{modelID(500), false}};
        }
    }
    // A model with an identifier of L bytes adds perModel - 500 + L, and L is 1 to 512.
    while (bytes - size() > perModel + 12) models().push_back({modelID(500), false});
    // Even a one-byte identifier adds perModel - 499 bytes. When less than that is left,
    // shortening the last identifier from 500 to 400 frees another 100 bytes.
    if (bytes - size() < perModel - 499) models().back().id.resize(400);
    models().push_back({modelID(1), false});
    // The one-byte identifier is already counted in size(), so the missing bytes are added to its
    // length of 1. The subtraction is unsigned, so the payload must not have outgrown the target
    // by now.
    models().back().id.resize(1 + bytes - size(), 'z');
    return payload;
}

TEST_F(KORVELClientConnectionsArchiveTests, FileAndPayloadSizesHaveInclusiveBounds) {
    const std::string head = Archive::magic() + std::string("\x01\x00", 2);
    // 23 bytes is the bare head with neither JSON nor digest. Both sizes are refused on reading,
    // before decode is reached.
    for (const std::size_t size : {std::size_t{23}, Archive::maximumFileBytes + 1}) {
        std::string bytes = head;
        bytes.resize(size, 'x');
        test::writeFile(file("sized"), bytes);
        EXPECT_EQ(failure([&] { Archive::readFile(file("sized")); }), damagedText) << size;
        fs::remove(file("sized"));
    }
    // A file of exactly the maximum size is returned whole, since readFile checks the size and not
    // the digest; decode then finds that the filler does not match.
    std::string largest = head;
    largest.resize(Archive::maximumFileBytes, 'x');
    test::writeFile(file("largest"), largest);
    EXPECT_EQ(Archive::readFile(file("largest")), largest);
    EXPECT_EQ(failure([&] { Archive::decode(largest, std::nullopt); }), damagedText);

    const Payload exact = payloadOfJSONSize(Archive::maximumPayloadJSONBytes);
    ASSERT_EQ(jsonOf(exact).size(), Archive::maximumPayloadJSONBytes);
    Archive::write(exact, file("exact"), std::nullopt);
    EXPECT_EQ(Archive::decode(Archive::readFile(file("exact")), std::nullopt).payload, exact);

    Payload over = exact;
    // The letter needs no escaping, so it lengthens the JSON by exactly one byte.
    over.entries.back().configuration.models.back().id += "z";
    ASSERT_EQ(jsonOf(over).size(), Archive::maximumPayloadJSONBytes + 1);
    EXPECT_EQ(failure([&] { Archive::write(over, file("over"), std::nullopt); }), damagedText);
    EXPECT_FALSE(fs::exists(file("over")));
    // The same JSON in a file with a right digest is refused on reading too.
    std::string overFile = head + jsonOf(over);
    const SHA256::Digest digest = SHA256::digest(overFile);
    overFile.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    EXPECT_EQ(failure([&] { Archive::decode(overFile, std::nullopt); }), damagedText);
}

TEST_F(KORVELClientConnectionsArchiveTests, WritingNeverReplacesAndLeavesNothingBehindOnFailure) {
    // The refusal comes before anything is created, as the empty folder shows: a credential is not
    // written to disk in clear, not even to a temporary file.
    EXPECT_EQ(failure([&] { Archive::write(payloadWithKey(), file("keyed"), std::nullopt); }), passwordRequiredText);
    EXPECT_TRUE(namesIn(folder.path()).empty());

    test::writeFile(file("taken"), "mine");
    EXPECT_EQ(failure([&] { Archive::write(plainPayload(), file("taken"), std::nullopt); }), existsText);
    EXPECT_EQ(test::readFile(file("taken")), "mine");
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"taken"});
    const auto existsError = test::thrownError<Archive::ArchiveError>([&] { Archive::write(plainPayload(), file("taken"), std::nullopt); });
    ASSERT_TRUE(existsError);
    EXPECT_EQ(*existsError, Archive::ArchiveError(Case::destinationExists));

    // Errors of the file system keep their own type and errno instead of being turned into an
    // ArchiveError.
    const auto missingFolder =
        test::thrownError<FileError>([&] { Archive::write(plainPayload(), folder.path() / "missing" / "file", std::nullopt); });
    ASSERT_TRUE(missingFolder);
    EXPECT_EQ(missingFolder->errorNumber(), ENOENT);
    // Appending an empty component leaves a path that ends in a slash and has no file name.
    EXPECT_EQ(failure([&] { Archive::write(plainPayload(), folder.path() / "", std::nullopt); }), damagedText);

    Archive::write(plainPayload(), file("real"), std::nullopt);
    // The link leads to a valid backup, so the link itself is the only reason to refuse it.
    // Following it would make this read succeed.
    fs::create_symlink(file("real"), file("link"));
    const auto link = test::thrownError<FileError>([&] { Archive::readFile(file("link")); });
    ASSERT_TRUE(link);
    EXPECT_EQ(link->errorNumber(), ELOOP);
    fs::create_directory(file("folder"));
    EXPECT_EQ(failure([&] { Archive::readFile(file("folder")); }), damagedText);

    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(failure([&] { Archive::write(plainPayload(), file("early"), std::nullopt, stopped.get_token()); }), "cancelled");
    std::stop_source late;
    std::vector<std::string> steps;
    // The stop is requested while the temporary file exists and the final name does not. The
    // writer has to look at the token again after this step, or the file would still be published.
    const auto stopAtReadBack = [&](std::string_view step) {
        steps.emplace_back(step);
        EXPECT_TRUE(hasTemporaryFile(folder.path()));
        late.request_stop();
    };
    EXPECT_EQ(failure([&] { Archive::write(payloadWithKey(), file("late"), password, late.get_token(), stopAtReadBack); }), "cancelled");
    EXPECT_EQ(steps, std::vector<std::string>{"read back"});
    EXPECT_FALSE(fs::exists(file("early")));
    EXPECT_FALSE(fs::exists(file("late")));
    EXPECT_FALSE(hasTemporaryFile(folder.path()));
}

}  // namespace
}  // namespace korvel
