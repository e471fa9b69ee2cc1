/*
 * Runs the form for backing up or restoring client connections, from typed input to the end of the
 * submitted operation. The setters feed the observed fields, and the query methods derive from
 * them and the prompt whether a password is needed and whether submitting is allowed. Submitting
 * moves the password out of the form into an object held by a detached task. That task can outlive
 * the dialog, so it touches the dialog again only after checking a shared flag that the destructor
 * clears.
 */
#include "Application/Maintenance/ClientArchiveDialogState.h"

#include <exception>
#include <utility>

#include "Backup/KORVELClientConnectionsArchive.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/ErrorDescription.h"

namespace korvel {

namespace {

// Replaces a secret field's text in place, wiping what it held and the text handed in.
void replaceSecret(Observed<std::string>& field, std::string& text) {
    // The old text is wiped before the assignment, because a longer text can make the string
    // reallocate and release its old buffer with the secret still in it.
    field.modify([&](std::string& held) {
        KORVELClientArchivePassword::wipe(held);
        held.assign(text);
    });
    KORVELClientArchivePassword::wipe(text);
}

}  // namespace

ClientArchiveDialogState::ClientArchiveDialogState(Executor& mainExecutor, KORVELClientArchivePrompt prompt, Submit submit,
                                                   std::function<void()> dismiss)
    : registrar_(mainExecutor), prompt_(std::move(prompt)), executor_(mainExecutor), submit_(std::move(submit)), dismiss_(std::move(dismiss)) {}

ClientArchiveDialogState::~ClientArchiveDialogState() {
    *alive_ = false;
    wipeFields();
}

void ClientArchiveDialogState::setIncludeCredentials(bool on) {
    if (processing()) return;
    includeCredentials.set(on);
    // Set directly, since setEncryptBackup refuses every change once keys are included. Turning
    // keys off leaves encryption on, so typed passwords stay until that is unticked too.
    if (on) encryptBackup.set(true);
    clearFieldsUnlessNeeded();
}

void ClientArchiveDialogState::setEncryptBackup(bool on) {
    if (processing() || !canEncryptBackupChange()) return;
    encryptBackup.set(on);
    clearFieldsUnlessNeeded();
}

void ClientArchiveDialogState::setPassword(std::string text) {
    if (processing()) {
        // Even ignored input holds a secret, so the by-value copy is wiped before returning.
        KORVELClientArchivePassword::wipe(text);
        return;
    }
    replaceSecret(password, text);
}

void ClientArchiveDialogState::setConfirmation(std::string text) {
    if (processing()) {
        KORVELClientArchivePassword::wipe(text);
        return;
    }
    replaceSecret(confirmation, text);
}

bool ClientArchiveDialogState::needsPasswordSection() const {
    if (isBackup()) return includeCredentials() || encryptBackup();
    return prompt_.passwordMode;
}

bool ClientArchiveDialogState::showsMismatch() const {
    // An empty confirmation is not reported as a mismatch, yet canSubmit still blocks it for a
    // backup.
    return isBackup() && needsPasswordSection() && !confirmation().empty() && confirmation() != password();
}

bool ClientArchiveDialogState::canSubmit() const {
    if (processing()) return false;
    if (!needsPasswordSection()) return true;
    if (!KORVELClientConnectionsArchive::isValidPassword(password())) return false;
    return !isBackup() || confirmation() == password();
}

void ClientArchiveDialogState::submitRequest() {
    registrar_.assertOnExecutor();
    if (!canSubmit()) return;
    const bool include = isBackup() && includeCredentials();
    // Without a password section the operation still receives a non-null, default-constructed
    // password object.
    auto secret = std::make_shared<KORVELClientArchivePassword>();
    if (needsPasswordSection()) {
        std::string typed;
        // Swapping moves the text out and leaves the field empty. It has to happen before
        // wipeFields, which would otherwise destroy the password being submitted.
        password.modify([&](std::string& held) { typed.swap(held); });
        secret = std::make_shared<KORVELClientArchivePassword>(std::move(typed));
    }
    wipeFields();
    processing.set(true);
    issue.set(std::nullopt);

    // A static coroutine with parameters keeps its own copies in the coroutine frame, so they
    // outlast both this call and the dialog.
    struct Run {
        static Task<void> body(ClientArchiveDialogState* state, std::weak_ptr<bool> alive, Submit submit, bool include,
                               std::shared_ptr<KORVELClientArchivePassword> secret) {
            std::optional<std::string> failure;
            // Covers a throw from calling submit itself as well as one from the awaited task.
            try {
                std::shared_ptr<const KORVELClientArchivePassword> handed = secret;
                auto running = submit(include, std::move(handed));
                co_await std::move(running);
            } catch (...) {
                failure = errorDescription(std::current_exception());
            }
            // The operation is over: its copy of the password goes now, whoever else held it.
            secret->wipe();
            secret.reset();
            const auto living = alive.lock();
            if (!living || !*living) co_return;
            state->processing.set(false);
            if (failure) {
                state->issue.set(std::move(failure));
            } else if (state->dismiss_) {
                // The last use of state, because dismissing may destroy the dialog.
                state->dismiss_();
            }
        }
    };
    detach(executor_, Run::body(this, alive_, submit_, include, std::move(secret)));
}

void ClientArchiveDialogState::disappear() { wipeFields(); }

void ClientArchiveDialogState::wipeFields() {
    if (!password().empty()) password.modify([](std::string& held) { KORVELClientArchivePassword::wipe(held); });
    if (!confirmation().empty()) confirmation.modify([](std::string& held) { KORVELClientArchivePassword::wipe(held); });
}

void ClientArchiveDialogState::clearFieldsUnlessNeeded() {
    if (!needsPasswordSection()) wipeFields();
}

}  // namespace korvel
