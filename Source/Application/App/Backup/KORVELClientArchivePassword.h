#pragma once

#include <optional>
#include <string>

namespace korvel {

// The one copy of a typed archive password on its way to the archive: the text moves in, the
// archive reads it through `value()`, and the bytes are wiped when the holder is destroyed or
// `wipe()` is called, whatever way the operation ended. Not copyable; never logged.
class KORVELClientArchivePassword final {
public:
    KORVELClientArchivePassword() = default;
    // Takes the text's bytes; `text` is left empty.
    explicit KORVELClientArchivePassword(std::string&& text);
    KORVELClientArchivePassword(const KORVELClientArchivePassword&) = delete;
    KORVELClientArchivePassword& operator=(const KORVELClientArchivePassword&) = delete;
    ~KORVELClientArchivePassword();

    // None for an archive without a password.
    const std::optional<std::string>& value() const { return value_; }
    void wipe();

    // Overwrites the bytes of `text` before emptying it.
    static void wipe(std::string& text);

private:
    std::optional<std::string> value_;
};

}  // namespace korvel
