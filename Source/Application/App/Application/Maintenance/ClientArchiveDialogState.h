#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Application/Maintenance/KORVELClientArchivePrompt.h"
#include "Backup/KORVELClientArchivePassword.h"
#include "Foundation/ObservationRegistrar.h"
#include "Foundation/Observed.h"
#include "KORVELPlatform/Async/Task.h"

namespace korvel {

// The Client-connections archive dialog without a window: whether API keys go into the backup,
// whether it is sealed with a password, the password typed twice, whether the submitted
// operation runs and why the last one failed.
//
// - Ticking "Include API keys" ticks "Encrypt with a password" too, which cannot be unticked
//   while keys are included.
// - The password section is needed for a backup with keys or encryption and for a restore of a
//   sealed archive; when it stops being needed, and when the dialog goes, both fields are wiped.
// - `submitRequest` hands the password over once, as a KORVELClientArchivePassword that the
//   operation owns and that is wiped when it ends, after the fields were wiped, `processing` set
//   and `issue` cleared; success dismisses the dialog, a failure sets `issue` and keeps it.
//
// Bound to the main executor (asserted); the operation runs there as a detached task.
class ClientArchiveDialogState final {
public:
    // The operation behind the submit button: include API keys (backup only), and the password.
    using Submit = std::function<Task<void>(bool includeCredentials, std::shared_ptr<const KORVELClientArchivePassword> password)>;

    ClientArchiveDialogState(Executor& mainExecutor, KORVELClientArchivePrompt prompt, Submit submit, std::function<void()> dismiss);
    ~ClientArchiveDialogState();
    ClientArchiveDialogState(const ClientArchiveDialogState&) = delete;
    ClientArchiveDialogState& operator=(const ClientArchiveDialogState&) = delete;

    const KORVELClientArchivePrompt& prompt() const { return prompt_; }
    bool isBackup() const { return prompt_.kind == KORVELClientArchivePrompt::Case::backup; }
    ObservationRegistrar& registrar() { return registrar_; }

private:
    ObservationRegistrar registrar_;
    KORVELClientArchivePrompt prompt_;

public:
    Observed<bool> includeCredentials{registrar_, "includeCredentials", false};
    Observed<bool> encryptBackup{registrar_, "encryptBackup", false};
    Observed<std::string> password{registrar_, "password"};
    Observed<std::string> confirmation{registrar_, "confirmation"};
    Observed<bool> processing{registrar_, "processing", false};
    Observed<std::optional<std::string>> issue{registrar_, "issue"};

    // The check boxes and fields as the user changes them; ignored while `processing`, as the
    // form is disabled then.
    void setIncludeCredentials(bool on);
    void setEncryptBackup(bool on);
    void setPassword(std::string text);
    void setConfirmation(std::string text);

    bool needsPasswordSection() const;
    bool canEncryptBackupChange() const { return !includeCredentials(); }
    // "Passwords do not match." shows.
    bool showsMismatch() const;
    bool canSubmit() const;
    void submitRequest();
    // The dialog went away: both fields are wiped.
    void disappear();

    static constexpr const char* mismatchText = "Passwords do not match.";

private:
    void wipeFields();
    void clearFieldsUnlessNeeded();

    Executor& executor_;
    Submit submit_;
    std::function<void()> dismiss_;
    // Tells a running submission whether the state still exists.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvel
