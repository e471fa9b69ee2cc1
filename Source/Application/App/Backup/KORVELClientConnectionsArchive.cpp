#include "Backup/KORVELClientConnectionsArchive.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include "KORVELCore/Foundation/JSONCoding.h"
#include "KORVELCore/Foundation/UnicodeText.h"
#include "KORVELPlatform/SHA256.h"

namespace korvel::KORVELClientConnectionsArchive {
namespace {

using E = ArchiveError::Case;
using detail::Key;

constexpr std::size_t headerLength = 23;              // magic, version, mode
constexpr std::size_t associatedDataLength = 43;      // header, rounds, salt
constexpr std::size_t sealedPrefixLength = 55;        // … and the nonce
constexpr std::size_t sealedOverhead = sealedPrefixLength + tagLength;

// Overwrites a buffer with zeros when it goes out of scope, whichever way that happens.
class Wipe final {
public:
    explicit Wipe(std::string& text) : data_(text.data()), size_(&text) {}
    explicit Wipe(Key& key) : data_(key.data()), fixed_(key.size()) {}
    ~Wipe() {
        if (size_) OPENSSL_cleanse(size_->data(), size_->size());
        else OPENSSL_cleanse(data_, fixed_);
    }
    Wipe(const Wipe&) = delete;
    Wipe& operator=(const Wipe&) = delete;

private:
    void* data_;
    std::string* size_ = nullptr;
    std::size_t fixed_ = 0;
};

// Overwrites every text of a JSON tree; walks with its own stack so a deeply nested document
// cannot exhaust the thread's.
void wipeStrings(JSON& root) {
    std::vector<JSON*> pending{&root};
    while (!pending.empty()) {
        JSON* node = pending.back();
        pending.pop_back();
        if (node->is_string()) {
            auto& text = node->get_ref<std::string&>();
            OPENSSL_cleanse(text.data(), text.size());
        } else if (node->is_structured()) {
            for (auto& child : *node) pending.push_back(&child);
        }
    }
}

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

const unsigned char* bytesOf(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* bytesOf(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

void appendBigEndian(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::uint32_t readBigEndian(std::string_view bytes) {
    std::uint32_t value = 0;
    for (const char byte : bytes) value = (value << 8) | static_cast<unsigned char>(byte);
    return value;
}

// nonce ‖ ciphertext ‖ tag of `plain` under `key`, authenticating `associated`.
std::string seal(std::string_view plain, const Key& key, std::string_view associated) {
    std::string box(nonceLength + plain.size() + tagLength, '\0');
    if (RAND_bytes(bytesOf(box), static_cast<int>(nonceLength)) != 1) throw ArchiveError(E::cryptographyUnavailable);
    const CipherContext context(EVP_CIPHER_CTX_new());
    int written = 0;
    int finalWritten = 0;
    const bool sealed =
        context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceLength), nullptr) == 1 &&
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), bytesOf(box)) == 1 &&
        EVP_EncryptUpdate(context.get(), nullptr, &written, bytesOf(associated), static_cast<int>(associated.size())) == 1 &&
        EVP_EncryptUpdate(context.get(), bytesOf(box) + nonceLength, &written, bytesOf(plain), static_cast<int>(plain.size())) == 1 &&
        static_cast<std::size_t>(written) == plain.size() &&
        EVP_EncryptFinal_ex(context.get(), bytesOf(box) + nonceLength + written, &finalWritten) == 1 && finalWritten == 0 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagLength), bytesOf(box) + nonceLength + plain.size()) == 1;
    if (!sealed) throw ArchiveError(E::cryptographyUnavailable);
    return box;
}

// The plaintext of a combined box, or authenticationFailed. The caller wipes the result.
std::string openBox(std::string_view box, const Key& key, std::string_view associated) {
    if (box.size() < nonceLength + tagLength) throw ArchiveError(E::authenticationFailed);
    const std::string_view nonce = box.substr(0, nonceLength);
    const std::string_view cipher = box.substr(nonceLength, box.size() - nonceLength - tagLength);
    std::string tag(box.substr(box.size() - tagLength));
    std::string plain(cipher.size(), '\0');
    const CipherContext context(EVP_CIPHER_CTX_new());
    int written = 0;
    int finalWritten = 0;
    const bool opened =
        context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceLength), nullptr) == 1 &&
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), bytesOf(nonce)) == 1 &&
        EVP_DecryptUpdate(context.get(), nullptr, &written, bytesOf(associated), static_cast<int>(associated.size())) == 1 &&
        EVP_DecryptUpdate(context.get(), bytesOf(plain), &written, bytesOf(cipher), static_cast<int>(cipher.size())) == 1 &&
        static_cast<std::size_t>(written) == cipher.size() &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagLength), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(context.get(), bytesOf(plain) + written, &finalWritten) == 1;
    if (!opened) {
        OPENSSL_cleanse(plain.data(), plain.size());
        throw ArchiveError(E::authenticationFailed);
    }
    return plain;
}

}  // namespace

const std::string& magic() {
    static const std::string text("KORVEL-CLIENT-BACKUP\n");
    return text;
}

std::string ArchiveError::description() const {
    switch (case_) {
        case Case::invalidArchive: return "This file is not a supported Client Connections backup, or it is damaged.";
        case Case::passwordRequired: return "Enter the password for this Client Connections backup.";
        case Case::invalidPassword: return "Use a backup password of at least 12 characters and at most 1,024 UTF-8 bytes.";
        case Case::authenticationFailed: return "The backup password is incorrect or the encrypted file was damaged.";
        case Case::cryptographyUnavailable: return "KORVEL could not prepare password encryption on this computer.";
        case Case::destinationExists: return "A file already exists at the backup destination. Choose a new name.";
        case Case::verificationFailed: return "KORVEL could not verify the Client Connections backup.";
    }
    return {};
}

bool isValidPassword(std::string_view password) {
    std::string composed = unicode::nfc(password);
    const Wipe wipe(composed);
    return composed.size() <= maximumPasswordBytes && unicode::graphemeCount(composed) >= minimumPasswordCharacters &&
           !unicode::trimmingWhitespace(composed).empty();
}

Mode mode(std::string_view bytes) {
    if (bytes.size() <= headerLength || bytes.substr(0, magic().size()) != magic() ||
        static_cast<std::uint8_t>(bytes[21]) != formatVersion) {
        throw ArchiveError(E::invalidArchive);
    }
    switch (static_cast<std::uint8_t>(bytes[22])) {
        case 0: return Mode::plain;
        case 1: return Mode::password;
        default: throw ArchiveError(E::invalidArchive);
    }
}

namespace detail {

Key deriveKey(std::string_view password, std::string_view salt, std::uint32_t rounds) {
    std::string composed = unicode::nfc(password);
    const Wipe wipeComposed(composed);
    Key key{};
    if (PKCS5_PBKDF2_HMAC(composed.data(), static_cast<int>(composed.size()), bytesOf(salt), static_cast<int>(salt.size()),
                          static_cast<int>(rounds), EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1) {
        OPENSSL_cleanse(key.data(), key.size());
        throw ArchiveError(E::cryptographyUnavailable);
    }
    return key;
}

std::string freshSalt() {
    std::string salt(saltLength, '\0');
    if (RAND_bytes(bytesOf(salt), static_cast<int>(salt.size())) != 1) throw ArchiveError(E::cryptographyUnavailable);
    return salt;
}

std::string encode(const KORVELClientConnectionsBackupPayload& payload, const std::optional<std::string>& password) {
    if (!password && payload.containsCredentials()) throw ArchiveError(E::passwordRequired);
    payload.validate(password.has_value());

    std::string json;
    const Wipe wipeJSON(json);
    {
        JSON tree = toJSON(payload);
        try {
            json = tree.dump();
        } catch (const JSON::exception&) {
            wipeStrings(tree);
            throw ArchiveError(E::invalidArchive);
        }
        wipeStrings(tree);
    }
    if (json.size() > maximumPayloadJSONBytes) throw ArchiveError(E::invalidArchive);

    std::string out = magic();
    out.push_back(static_cast<char>(formatVersion));
    if (password) {
        if (!isValidPassword(*password)) throw ArchiveError(E::invalidPassword);
        const std::string salt = freshSalt();
        out.push_back(static_cast<char>(Mode::password));
        appendBigEndian(out, roundsWritten);
        out += salt;
        Key key = deriveKey(*password, salt, roundsWritten);
        const Wipe wipeKey(key);
        out += seal(json, key, out);
    } else {
        out.reserve(headerLength + json.size() + digestSize);
        out.push_back(static_cast<char>(Mode::plain));
        out += json;
        const SHA256::Digest digest = SHA256::digest(out);
        out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    return out;
}

}  // namespace detail

ReadResult decode(std::string_view bytes, const std::optional<std::string>& password) {
    const Mode found = mode(bytes);
    std::string json;
    const Wipe wipeJSON(json);
    if (found == Mode::password) {
        if (!password) throw ArchiveError(E::passwordRequired);
        if (!isValidPassword(*password)) throw ArchiveError(E::authenticationFailed);
        if (bytes.size() <= sealedOverhead) throw ArchiveError(E::invalidArchive);
        const std::uint32_t rounds = readBigEndian(bytes.substr(headerLength, 4));
        if (rounds < minimumRoundsRead || rounds > maximumRoundsRead) throw ArchiveError(E::invalidArchive);
        Key key = detail::deriveKey(*password, bytes.substr(27, saltLength), rounds);
        const Wipe wipeKey(key);
        json = openBox(bytes.substr(associatedDataLength), key, bytes.substr(0, associatedDataLength));
    } else {
        if (password) throw ArchiveError(E::invalidArchive);
        if (bytes.size() <= headerLength + digestSize) throw ArchiveError(E::invalidArchive);
        const std::string_view covered = bytes.substr(0, bytes.size() - digestSize);
        const SHA256::Digest digest = SHA256::digest(covered);
        if (bytes.substr(covered.size()) != std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) {
            throw ArchiveError(E::invalidArchive);
        }
        json.assign(covered.substr(headerLength));
    }
    if (json.size() > maximumPayloadJSONBytes) throw ArchiveError(E::invalidArchive);

    ReadResult result;
    {
        JSON tree;
        try {
            tree = readJSON(json);
            fromJSON(tree, result.payload);
        } catch (const Error&) {
            wipeStrings(tree);
            throw ArchiveError(E::invalidArchive);
        } catch (const JSON::exception&) {
            wipeStrings(tree);
            throw ArchiveError(E::invalidArchive);
        }
        wipeStrings(tree);
    }
    result.payload.validate(found == Mode::password);
    result.archiveAuthenticated = found == Mode::password;
    return result;
}

}  // namespace korvel::KORVELClientConnectionsArchive
