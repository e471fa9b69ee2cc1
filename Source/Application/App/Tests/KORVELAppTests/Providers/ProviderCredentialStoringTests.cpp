/*
 * Checks which credential texts may be stored and how the in-memory credential store refuses, by
 * comparing the message of the ProviderClientError. The store test is one sequence on one object:
 * the failure flags stay set once raised and the counters run from the first call, so reordering
 * or adding calls changes the totals at the end.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "KORVELTestSupport/ThrownError.h"
#include "Providers/ProviderClientError.h"
#include "Providers/ProviderCredentialMemoryStore.h"

namespace korvel {
namespace {

// Turns a thrown ProviderClientError into its text; a call that throws none gives an empty result,
// which the tests read as success.
std::string refusal(const std::function<void()>& operation) {
    const auto error = test::thrownError<ProviderClientError>(operation);
    return error ? error->description() : "";
}

TEST(ProviderCredentialStoringTests, AStorableTextIsOneLineOfUTF8UpTo16384Bytes) {
    const std::string lineText = "Enter a nonempty credential on one line (maximum 8192 bytes).";
    // The literals are split after the hex escapes because b is a hex digit and would otherwise
    // join the escape.
    const std::string refused[] = {"", std::string(16385, 'k'), "a\nb", "a\r\nb", "a\rb", "a\x0B" "b", "a\x0C" "b",
                                   "a\u0085b", "a\u2028b", "a\u2029b", "a\xFF" "b"};
    for (const std::string& text : refused) EXPECT_EQ(refusal([&] { ProviderCredentialStoring::checkStorable(text); }), lineText) << text.size();
    // A tab and non-ASCII letters are allowed.
    for (const std::string& text : {std::string(16384, 'k'), std::string("tab\tand é")}) {
        EXPECT_EQ(refusal([&] { ProviderCredentialStoring::checkStorable(text); }), "");
    }
}

TEST(ProviderCredentialStoringTests, TheMemoryStoreKeepsTheKeyringsRulesAndFailsOnRequest) {
    ProviderCredentialMemoryStore store;
    const UUID reference = UUID::random();
    const std::string unavailable = "This connection's credential is unavailable. Replace it in Settings → Client.";
    const std::string saveFailed = "The credential could not be saved to the keyring. The previous connection was preserved.";
    EXPECT_EQ(refusal([&] { (void)store.read(reference); }), unavailable);
    // Removing an absent reference succeeds.
    EXPECT_EQ(refusal([&] { store.remove(reference); }), "");
    store.write("first", reference);
    // A write never replaces an existing item; the first value survives.
    EXPECT_EQ(refusal([&] { store.write("second", reference); }), saveFailed);
    EXPECT_EQ(store.read(reference), "first");

    store.failRead = true;
    EXPECT_EQ(refusal([&] { (void)store.read(reference); }), unavailable);
    store.failWrite = true;
    const UUID other = UUID::random();
    EXPECT_EQ(refusal([&] { store.write("x", other); }), saveFailed);
    EXPECT_FALSE(store.items.contains(other));
    store.failRemove = true;
    EXPECT_EQ(refusal([&] { store.remove(reference); }), "A retired credential could not be removed from the keyring.");
    EXPECT_TRUE(store.items.contains(reference));
    // Refused calls count too: the reads are one absent, one successful and one forced to fail.
    EXPECT_EQ(store.reads, 3);
    EXPECT_EQ(store.writes, 3);
    EXPECT_EQ(store.removals, 2);
}

}  // namespace
}  // namespace korvel
