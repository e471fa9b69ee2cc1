#include "Backup/KORVELClientArchivePassword.h"

#include <openssl/crypto.h>

namespace korvel {

KORVELClientArchivePassword::KORVELClientArchivePassword(std::string&& text) {
    // Copied into a buffer of its own and the source wiped: moving a short text would leave its
    // bytes in the source's inline buffer.
    value_.emplace(text);
    wipe(text);
}

KORVELClientArchivePassword::~KORVELClientArchivePassword() { wipe(); }

void KORVELClientArchivePassword::wipe() {
    if (value_) wipe(*value_);
    value_.reset();
}

void KORVELClientArchivePassword::wipe(std::string& text) {
    // The whole capacity: a text that shrank keeps old bytes past its end.
    if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
    text.clear();
}

}  // namespace korvel
