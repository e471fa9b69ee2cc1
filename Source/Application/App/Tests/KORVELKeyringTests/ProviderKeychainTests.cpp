/*
 * Checks ProviderKeychain against a live keyring: what it accepts, what it refuses and with which
 * text, and how it treats items that other programs stored. `refusal()` turns an operation's error
 * into text to compare, and `storeDirectly()` goes around the keychain through libsecret to plant
 * items it would not write itself. References are random, so tests do not meet each other's items
 * in the shared keyring. The last test needs a process without a usable bus and starts this
 * program again to get one.
 */
#include <gtest/gtest.h>

#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "KORVELTestSupport/TemporaryFolder.h"
#include "KORVELTestSupport/ThrownError.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderKeychain.h"

// POSIX leaves this declaration to the program; the last test copies the array, which ends with a
// null pointer, for its child.
extern char** environ;

namespace korvel {
namespace {

// These tests run inside their own session bus with a freshly unlocked keyring (see
// with-keyring.sh beside them), never against the user's.
const std::string service = "app.korvel.KORVELKeyringTests.provider-credentials";
const std::string lineText = "Enter a nonempty credential on one line (maximum 8192 bytes).";

// Gives "" when no ProviderClientError was thrown, so comparing with "" is how a test states that
// the operation succeeded.
std::string refusal(const std::function<void()>& operation) {
    const auto error = test::thrownError<ProviderClientError>(operation);
    return error ? error->description() : "";
}

// Stores raw bytes under the attributes the keychain reads, as another program could.
void storeDirectly(const char* schemaName, const std::string& itemService, const UUID& reference, const std::string& bytes) {
    // SECRET_SCHEMA_NONE makes the schema's name part of the match, so an item stored under
    // another name is a different item even with equal attributes.
    const SecretSchema schema = {schemaName,
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    // The length is passed explicitly, so bytes that are not valid text go in unchanged. libsecret
    // copies them, and this reference is released after the store.
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
    GError* error = nullptr;
    // The attributes are name and value pairs that must follow the schema's names and end with a
    // null pointer.
    const gboolean stored = secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "test item", value, nullptr, &error,
                                                              "service", itemService.c_str(), "account",
                                                              reference.uuidString().c_str(), nullptr);
    secret_value_unref(value);
    if (error != nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    // A failed ASSERT leaves only this helper; the calling test goes on, already marked as failed.
    ASSERT_TRUE(stored);
}

// Reading and removing differ on purpose here: a missing item is an error to read, but removing it
// already has the wanted result.
TEST(ProviderKeychainTests, AnUnknownReferenceIsUnavailableAndRemovingItSucceeds) {
    ProviderKeychain keychain(service);
    const UUID reference = UUID::random();
    EXPECT_EQ(refusal([&] { (void)keychain.read(reference); }), "This connection's credential is unavailable. Replace it in Settings → Client.");
    EXPECT_EQ(refusal([&] { keychain.remove(reference); }), "");
}

TEST(ProviderKeychainTests, TextsUpToTheBoundRoundTripAndOthersAreRefusedBeforeAnythingIsStored) {
    ProviderKeychain keychain(service);
    const UUID reference = UUID::random();
    // 16384 bytes is the largest length accepted; the refused list below starts one byte above it.
    const std::string largest(16384, 'k');
    keychain.write(largest, reference);
    EXPECT_EQ(keychain.read(reference), largest);
    keychain.remove(reference);
    EXPECT_EQ(refusal([&] { (void)keychain.read(reference); }), "This connection's credential is unavailable. Replace it in Settings → Client.");

    // Besides the empty text and the overlong one, each entry holds one kind of line break: LF,
    // CR, U+0085, U+2028, U+2029 and the vertical tab. The last literal is split because 'b' is a
    // hex digit and would otherwise be read as part of the \x escape.
    const std::string refused[] = {std::string(16385, 'k'), "", "a\nb", "a\rb", "a\u0085b", "a\u2028b", "a\u2029b", "a\x0B" "b"};
    for (const std::string& text : refused) {
        const UUID fresh = UUID::random();
        EXPECT_EQ(refusal([&] { keychain.write(text, fresh); }), lineText) << text.size();
        // Shows that the refusal came before storing: the fresh reference still has no item.
        EXPECT_EQ(refusal([&] { (void)keychain.read(fresh); }), "This connection's credential is unavailable. Replace it in Settings → Client.");
    }
    // A tab is no line break; the bound credential's JSON may hold non-ASCII text.
    const UUID tabbed = UUID::random();
    // The inner `\\t` is a backslash and a 't', a JSON escape, while the final `\t` is a real tab,
    // which must come back untrimmed.
    keychain.write("{\"secret\":\"a\\tb é\"}\t", tabbed);
    EXPECT_EQ(keychain.read(tabbed), "{\"secret\":\"a\\tb é\"}\t");
    keychain.remove(tabbed);
}

TEST(ProviderKeychainTests, WritesOnlyAddAndNeverReplaceAnItem) {
    ProviderKeychain keychain(service);
    const UUID reference = UUID::random();
    keychain.write("first", reference);
    // A new value therefore needs a fresh reference, or the old item removed first.
    EXPECT_EQ(refusal([&] { keychain.write("second", reference); }),
              "The credential could not be saved to the keyring. The previous connection was preserved.");
    EXPECT_EQ(keychain.read(reference), "first");
    keychain.remove(reference);
}

TEST(ProviderKeychainTests, ForeignItemsReadAsUnavailable) {
    ProviderKeychain keychain(service);
    const std::string unavailable = "This connection's credential is unavailable. Replace it in Settings → Client.";
    const UUID oversized = UUID::random();
    // One byte over the bound, which `write` would refuse, so only a direct store can put it
    // there.
    storeDirectly("app.korvel.Tessary.ProviderCredential", service, oversized, std::string(16385, 'k'));
    EXPECT_EQ(refusal([&] { (void)keychain.read(oversized); }), unavailable);
    const UUID invalid = UUID::random();
    // The bytes FF and FE occur nowhere in valid UTF-8.
    storeDirectly("app.korvel.Tessary.ProviderCredential", service, invalid, "ab\xFF\xFE");
    EXPECT_EQ(refusal([&] { (void)keychain.read(invalid); }), unavailable);
    // A taken reference is refused even when its item is unreadable.
    EXPECT_EQ(refusal([&] { keychain.write("new", invalid); }),
              "The credential could not be saved to the keyring. The previous connection was preserved.");

    const UUID otherService = UUID::random();
    // Only the service differs here, and only the schema name in the next case, so each shows that
    // its part of the lookup counts.
    storeDirectly("app.korvel.Tessary.ProviderCredential", "app.korvel.Other.provider-credentials", otherService, "x");
    EXPECT_EQ(refusal([&] { (void)keychain.read(otherService); }), unavailable);
    const UUID otherSchema = UUID::random();
    storeDirectly("app.korvel.Other.Schema", service, otherSchema, "x");
    EXPECT_EQ(refusal([&] { (void)keychain.read(otherSchema); }), unavailable);
    keychain.write("mine", otherSchema);  // the foreign item does not take the reference
    EXPECT_EQ(keychain.read(otherSchema), "mine");
    for (const UUID& reference : {oversized, invalid, otherSchema}) keychain.remove(reference);
}

// Runs itself again in a child whose session bus address leads nowhere: writing must fail with
// the keyring text, and nothing may be stored in its place.
TEST(ProviderKeychainTests, WithoutASessionBusWritingFails) {
    // The child takes this branch; the variable's value is the path of the file it must write.
    if (const char* marker = std::getenv("KORVEL_KEYRING_CHILD")) {
        ProviderKeychain keychain(service);
        EXPECT_EQ(refusal([&] { keychain.write("secret", UUID::random()); }),
                  "The credential could not be saved to the keyring. The previous connection was preserved.");
        // Proves that the branch ran: a filter that matches no test also exits with 0 by default.
        test::writeFile(marker, "ran");
        return;
    }
    test::TemporaryFolder folder;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view item(*entry);
        // The old bus address is dropped so that the name occurs once. DISPLAY goes too, as D-Bus
        // can look up a session bus through an X display.
        if (item.starts_with("DBUS_SESSION_BUS_ADDRESS=") || item.starts_with("DISPLAY=")) continue;
        environment.emplace_back(item);
    }
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder / "no-bus").string());
    environment.push_back("KORVEL_KEYRING_CHILD=" + (folder / "ran").string());
    std::vector<char*> envp;
    // These pointers lead into the strings of `environment`, so nothing may be added to it from
    // here until the spawn.
    for (std::string& item : environment) envp.push_back(item.data());
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe";
    // Has to match this test's suite and name; after a rename the child would run nothing and the
    // marker file would be missing.
    std::string filter = "--gtest_filter=ProviderKeychainTests.WithoutASessionBusWritingFails";
    char* argv[] = {program.data(), filter.data(), nullptr};
    pid_t child = 0;
    // posix_spawn returns the error number itself, so 0 is success.
    ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A failed expectation in the child makes its exit code nonzero, which carries the failure
    // over to this process.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(test::readFile(folder / "ran"), "ran");
}

}  // namespace
}  // namespace korvel
