/*
 * Splits a URL into parts with libcurl and joins them again. parse looks at the raw text first,
 * because libcurl repairs some malformed authorities, and only then fills the fields from a CURLU
 * handle that is freed on every return. serialized reads those fields alone and leaves out the
 * user and password.
 */
#include "KORVELAnnouncements/AnnouncementURL.h"

#include <curl/curl.h>

#include <memory>

namespace korvel {

namespace {

struct URLHandleDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

// An absent part and a libcurl error both give none. libcurl allocates the string it hands out, so
// it is copied and then released with curl_free.
std::optional<std::string> part(CURLU* handle, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

std::string asciiLowercased(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The authority as written: after "<scheme>://", up to the first "/", "?" or "#". None unless the
// text has a scheme followed by "//".
std::optional<std::string_view> writtenAuthority(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    if (text.substr(colon + 1, 2) != "//") return std::nullopt;
    const std::string_view rest = text.substr(colon + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

std::optional<AnnouncementURL> AnnouncementURL::parse(std::string_view text) {
    const auto authority = writtenAuthority(text);
    if (!authority || authority->empty()) return std::nullopt;
    // libcurl reads C strings: an embedded NUL would cut the text short.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::unique_ptr<CURLU, URLHandleDeleter> handle(curl_url());
    if (!handle) return std::nullopt;
    const std::string copy(text);
    // The flag lets schemes libcurl cannot transfer parse as well, so a result may carry any
    // scheme; holding it to https is left to isHTTPSWithoutCredentials.
    if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    AnnouncementURL url;
    url.scheme = asciiLowercased(part(handle.get(), CURLUPART_SCHEME).value_or(""));
    url.host = asciiLowercased(part(handle.get(), CURLUPART_HOST).value_or(""));
    url.user = part(handle.get(), CURLUPART_USER);
    url.password = part(handle.get(), CURLUPART_PASSWORD);
    url.hasUserInformation = authority->find('@') != std::string_view::npos || url.user || url.password;
    url.path = part(handle.get(), CURLUPART_PATH).value_or("");
    url.port = part(handle.get(), CURLUPART_PORT);
    url.query = part(handle.get(), CURLUPART_QUERY);
    url.fragment = part(handle.get(), CURLUPART_FRAGMENT);
    if (url.scheme.empty()) return std::nullopt;
    return url;
}

std::string AnnouncementURL::serialized() const {
    std::string text = scheme + "://" + host;
    if (port) text += ":" + *port;
    text += path;
    if (query) text += "?" + *query;
    if (fragment) text += "#" + *fragment;
    return text;
}

}  // namespace korvel
