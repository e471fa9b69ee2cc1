#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <string_view>

namespace korvel {

// The base of every error this system throws. `description()` is the user-facing text: a whole
// sentence (or several) ending in a period. `what()` returns the same text.
class Error : public std::exception {
public:
    Error() = default;
    // Copies start with an empty cache; the text is made again on first use.
    Error(const Error&) noexcept : std::exception() {}
    Error& operator=(const Error&) noexcept { return *this; }

    virtual std::string description() const = 0;
    // Safe to call from several threads at once on one shared error (a failure handed to many
    // waiters is one object).
    const char* what() const noexcept override;

private:
    mutable std::once_flag whatOnce_;
    mutable std::string whatCache_;
};

// The one description used for errors that carry no text of their own:
// "The operation couldn’t be completed. (<Module>.<ErrorType> error <N>.)", where N is the
// case's 0-based ordinal, so texts that embed it stay stable.
std::string genericErrorDescription(std::string_view module, std::string_view errorType, int ordinal);

// An error for a case that carries its own text.
class MessageError : public Error {
public:
    explicit MessageError(std::string message) : message_(std::move(message)) {}
    std::string description() const override { return message_; }

private:
    std::string message_;
};

}  // namespace korvel
