/*
 * Drives the state behind the backup and restore dialog with an operation that the tests hold
 * open. The fixture builds the state on a test executor, and the tests reach it through jobs on
 * that executor. When a request is submitted, the operation records what it was handed and how the
 * state looked, then waits for a one-shot outcome. A test settles the outcome and runs the
 * executor until idle, after which the dialog is dismissed or shows an issue. The password holder
 * is tested by itself at the end.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Application/Maintenance/ClientArchiveDialogState.h"
#include "Backup/KORVELClientConnectionsArchive.h"
#include "KORVELPlatform/Async/OneShot.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "Support/Driving.h"

using namespace korvel;
using namespace korvel::test;
using Archive = KORVELClientConnectionsArchive::ArchiveError;

namespace {

// These two lengths lie on either side of the limit: eleven characters are refused and twelve are
// accepted.
const std::string eleven = "abcdefghijk";
const std::string twelve = "abcdefghijkl";

// What the submitted operation saw, and how it ends: it waits for `outcome`.
struct Operation {
    int calls = 0;
    bool include = false;
    std::optional<std::string> password;
    // Whether the state was already emptied and busy when the operation started.
    bool fieldsEmptyAtStart = false;
    bool processingAtStart = false;
    bool issueClearedAtStart = false;
    // Weak, so that recording the password does not keep it alive. Once it has expired, no other
    // owner is left either.
    std::weak_ptr<const KORVELClientArchivePassword> handed;
    OneShot<bool> outcome;
};

// The operation record and the dismissal count belong to the fixture and not to the state, so they
// can still be read after a test has destroyed the state.
class DialogStateTests : public ::testing::Test {
protected:
    TestExecutor main;
    Operation operation;
    int dismissed = 0;
    std::unique_ptr<ClientArchiveDialogState> state;

    // The state is bound to the executor, to its end.
    ~DialogStateTests() override {
        // Left to the unique_ptr, the state would be destroyed after this body and outside a job.
        // If a test has already reset it, this does nothing.
        runAsJob(main, [&] { state.reset(); });
    }

    // May be called again within a test; the new state then replaces the earlier one inside the
    // same kind of job.
    void make(KORVELClientArchivePrompt prompt) {
        runAsJob(main, [&] {
            state = std::make_unique<ClientArchiveDialogState>(
                main, std::move(prompt),
                [this](bool include, std::shared_ptr<const KORVELClientArchivePassword> password) -> Task<void> {
                    // Everything up to the co_await runs before the operation first waits, so the
                    // flags show the state at the start. Read after the wait, they would show a
                    // later moment, or the state might be gone.
                    ++operation.calls;
                    operation.include = include;
                    operation.password = password->value();
                    operation.handed = password;
                    operation.fieldsEmptyAtStart = state->password().empty() && state->confirmation().empty();
                    operation.processingAtStart = state->processing();
                    operation.issueClearedAtStart = !state->issue().has_value();
                    // An outcome of false ends the operation with the error for a failed
                    // authentication, while true lets it return normally.
                    if (!co_await operation.outcome) throw Archive(Archive::Case::authenticationFailed);
                },
                [this] { ++dismissed; });
        });
    }
    template <class F>
    auto onMain(F work) {
        return runAsJob(main, std::move(work));
    }
};

TEST_F(DialogStateTests, BackupBoxesPasswordRuleAndFieldClearing) {
    make(KORVELClientArchivePrompt::backup("/tmp/folder"));
    onMain([&] {
        ClientArchiveDialogState& s = *state;
        EXPECT_FALSE(s.includeCredentials());
        EXPECT_FALSE(s.encryptBackup());
        EXPECT_FALSE(s.needsPasswordSection());
        EXPECT_TRUE(s.canSubmit()) << "neither box: a plain backup at once";

        s.setIncludeCredentials(true);
        // Including credentials forces encryption on and locks its box. Excluding them again
        // unlocks the box but leaves encryption on.
        EXPECT_TRUE(s.encryptBackup());
        EXPECT_FALSE(s.canEncryptBackupChange());
        s.setEncryptBackup(false);
        EXPECT_TRUE(s.encryptBackup()) << "encryption cannot be turned off while keys are included";
        EXPECT_TRUE(s.needsPasswordSection());
        EXPECT_FALSE(s.canSubmit());
        s.setIncludeCredentials(false);
        EXPECT_TRUE(s.encryptBackup());
        EXPECT_TRUE(s.canEncryptBackupChange());
        EXPECT_TRUE(s.needsPasswordSection());

        // Two equal passwords of eleven characters are too short but no mismatch. An empty
        // confirmation is not reported as a mismatch either, although it blocks submitting. A
        // trailing space counts as a difference, and a password of spaces is refused even when it
        // is confirmed.
        struct Case {
            std::string password;
            std::string confirmation;
            bool canSubmit;
            bool mismatch;
        };
        const std::vector<Case> cases = {
            {eleven, eleven, false, false},
            {twelve, "", false, false},
            {twelve, "abc", false, true},
            {twelve, twelve, true, false},
            {twelve, twelve + " ", false, true},
            {"            ", "            ", false, false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.password + " / " + c.confirmation);
            s.setPassword(c.password);
            s.setConfirmation(c.confirmation);
            EXPECT_EQ(s.canSubmit(), c.canSubmit);
            EXPECT_EQ(s.showsMismatch(), c.mismatch);
        }

        s.setPassword(twelve);
        s.setIncludeCredentials(true);
        EXPECT_EQ(s.password(), twelve) << "the section is still needed";
        // Both boxes have to be off before the password section goes. The typed text goes with it,
        // and the form can be submitted again.
        s.setIncludeCredentials(false);
        s.setEncryptBackup(false);
        EXPECT_FALSE(s.needsPasswordSection());
        EXPECT_EQ(s.password(), "");
        EXPECT_EQ(s.confirmation(), "");
        EXPECT_TRUE(s.canSubmit());
    });
}

TEST_F(DialogStateTests, RestoreNeedsAPasswordOnlyForASealedArchiveAndNoConfirmation) {
    make(KORVELClientArchivePrompt::restore("/tmp/plain.korvelclientbackup", false));
    onMain([&] {
        EXPECT_FALSE(state->needsPasswordSection());
        EXPECT_TRUE(state->canSubmit());
    });
    // The second argument is what makes the password section necessary. No confirmation is entered
    // below, so twelve characters alone must be enough.
    make(KORVELClientArchivePrompt::restore("/tmp/sealed.korvelclientbackup", true));
    onMain([&] {
        EXPECT_TRUE(state->needsPasswordSection());
        EXPECT_FALSE(state->canSubmit());
        state->setPassword(eleven);
        EXPECT_FALSE(state->canSubmit());
        state->setPassword(twelve);
        EXPECT_TRUE(state->canSubmit());
        EXPECT_FALSE(state->showsMismatch());
    });
}

TEST_F(DialogStateTests, SubmittingEmptiesTheFieldsFirstAndHandsThePasswordOverOnce) {
    make(KORVELClientArchivePrompt::backup("/tmp/folder"));
    onMain([&] {
        state->setIncludeCredentials(true);
        state->setPassword(twelve);
        state->setConfirmation(twelve);
        // Set beforehand so that the checks can tell a cleared issue from one that was never
        // there.
        state->issue.set("an earlier failure");
        state->submitRequest();
        EXPECT_TRUE(state->processing());
        EXPECT_FALSE(state->canSubmit());
        EXPECT_EQ(state->password(), "");
        EXPECT_EQ(state->issue(), std::nullopt);
        // The form is disabled while it runs.
        state->setIncludeCredentials(false);
        state->setPassword("typed meanwhile");
        EXPECT_TRUE(state->includeCredentials());
        EXPECT_EQ(state->password(), "");
        // A second request during processing must start nothing, which the call count of 1
        // confirms.
        state->submitRequest();
    });
    EXPECT_EQ(operation.calls, 1);
    EXPECT_TRUE(operation.include);
    EXPECT_EQ(operation.password, twelve);
    EXPECT_TRUE(operation.fieldsEmptyAtStart);
    EXPECT_TRUE(operation.processingAtStart);
    EXPECT_TRUE(operation.issueClearedAtStart);

    operation.outcome.succeed(false);
    // Lets the queued work finish, so that the failure has reached the state before it is read.
    main.runUntilIdle();
    onMain([&] {
        EXPECT_FALSE(state->processing());
        EXPECT_EQ(state->issue(), "The backup password is incorrect or the encrypted file was damaged.");
    });
    EXPECT_EQ(dismissed, 0) << "a failure keeps the dialog";
    EXPECT_TRUE(operation.handed.expired()) << "the operation's password is gone once it ended";

    // Again, successfully: the dialog goes.
    operation.outcome = OneShot<bool>();
    // The first submission emptied both fields, so they have to be filled again. The outcome is
    // new as well, because the earlier one has already been settled.
    onMain([&] {
        state->setPassword(twelve);
        state->setConfirmation(twelve);
        state->submitRequest();
    });
    operation.outcome.succeed(true);
    main.runUntilIdle();
    EXPECT_EQ(dismissed, 1);
    onMain([&] { EXPECT_FALSE(state->processing()); });
}

TEST_F(DialogStateTests, APlainOperationGetsNoPasswordAndAStateGoneMeanwhileIsLeftAlone) {
    make(KORVELClientArchivePrompt::restore("/tmp/plain.korvelclientbackup", false));
    onMain([&] { state->submitRequest(); });
    EXPECT_EQ(operation.calls, 1);
    EXPECT_FALSE(operation.include);
    EXPECT_EQ(operation.password, std::nullopt);
    // The state goes while the operation is still waiting. When the outcome then arrives, the rest
    // of the request must neither use the state nor call the dismissal.
    onMain([&] { state.reset(); });
    operation.outcome.succeed(true);
    main.runUntilIdle();
    EXPECT_EQ(dismissed, 0);
}

TEST(ClientArchivePassword, TakesTheTextAndWipesItsBytes) {
    std::string typed = "a password long enough to live on the heap";
    KORVELClientArchivePassword password(std::move(typed));
    EXPECT_EQ(password.value(), "a password long enough to live on the heap");
    // The standard leaves a moved-from string in an unspecified state, so its being empty is a
    // promise of this constructor and not of std::move.
    EXPECT_TRUE(typed.empty());
    password.wipe();
    EXPECT_EQ(password.value(), std::nullopt);

    std::string text = "secret text of some length";
    const std::size_t capacity = text.capacity();
    // The address and the capacity are noted first, so the checks can show that the wipe worked in
    // place and did not swap in another buffer.
    const char* bytes = text.data();
    KORVELClientArchivePassword::wipe(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.capacity(), capacity);
    EXPECT_EQ(std::string(bytes, 6), std::string(6, '\0')) << "the buffer is overwritten, not only emptied";
}

}  // namespace
