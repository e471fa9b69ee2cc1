#pragma once

#include <string>
#include <variant>

#include "Companion/OskaSpriteError.h"
#include "KORVELPlatform/AtomicFile.h"

namespace korvel {

// A failed sprite-sheet load as a value: the sheet's own refusal, or the file system's error
// passed on unchanged. Kept and handed to every later caller, so it is copyable.
class OskaSpriteFailure final : public Error {
public:
    // Implicit on purpose: either error is a failure as it stands.
    OskaSpriteFailure(OskaSpriteError error) : error_(std::move(error)) {}
    OskaSpriteFailure(FileError error) : error_(std::move(error)) {}

    // The refusal, or null when the file system failed.
    const OskaSpriteError* spriteError() const { return std::get_if<OskaSpriteError>(&error_); }
    // The file system's error, or null when the sheet was refused.
    const FileError* fileError() const { return std::get_if<FileError>(&error_); }
    std::string description() const override;

private:
    std::variant<OskaSpriteError, FileError> error_;
};

}  // namespace korvel
