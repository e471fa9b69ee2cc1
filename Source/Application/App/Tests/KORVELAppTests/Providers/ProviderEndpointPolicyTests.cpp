/*
 * Checks a connection's settings from the smallest part to the whole: splitting a URL, normalising
 * the API base, then validating a complete record. Refusals are compared by their user-facing
 * text, and several rules share one text, so a match shows which group refused and not which
 * single rule. The validation tests start from validConnection and alter a fresh copy per case,
 * which ties a refusal to that case's change.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Providers/ProviderClientError.h"
#include "Providers/ProviderConnection.h"
#include "Providers/ProviderEndpointPolicy.h"
#include "Providers/ProviderURLComponents.h"

namespace korvel {
namespace {

// One text answers for a wrong scheme, user info, a query, a fragment, an unparsable URL and
// excess length alike.
const std::string schemeText =
    "Use an HTTPS API base URL without credentials, query or fragment. HTTP is supported only for this computer's loopback server.";
const std::string endpointText =
    "Enter the API base URL (for example https://api.example.com/v1), rather than a model-list or generation endpoint.";
const std::string settingsText = "Check the name, model IDs, optional positive output limit and timeout (10–600 seconds).";
const std::string headerText = "Choose a valid credential header such as X-API-Key.";

// The refusal's text, or "" when the call passed.
std::string refusal(const std::function<void()>& call) {
    try {
        call();
        return "";
    } catch (const ProviderClientError& error) {
        // A refusal must also carry the invalid kind. Exceptions of another type are not caught
        // here, so they fail the test instead of passing as a refusal.
        EXPECT_EQ(error.kind(), ProviderClientError::Case::invalid);
        return error.description();
    }
}

TEST(ProviderURLComponentsTests, TheSplitTellsEmptyFromAbsentAndRefusesWhatTheGrammarDoesNot) {
    const auto full = ProviderURLComponents::parse("https://u:p@[::1]:8080/a/b?q=1#f");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->scheme, "https");
    EXPECT_EQ(full->userInfo, "u:p");
    EXPECT_EQ(full->host, "[::1]");
    EXPECT_EQ(full->port, "8080");
    EXPECT_EQ(full->path, "/a/b");
    EXPECT_EQ(full->query, "q=1");
    EXPECT_EQ(full->fragment, "f");
    EXPECT_EQ(full->string(), "https://u:p@[::1]:8080/a/b?q=1#f");

    // The delimiter alone makes the part present but empty, while its absence gives nullopt. The
    // policy depends on the difference, since it refuses a base URL that ends in a bare question
    // mark or hash.
    const auto empty = ProviderURLComponents::parse("https://h?#");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->query, "");
    EXPECT_EQ(empty->fragment, "");
    const auto bare = ProviderURLComponents::parse("https://h");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->query, std::nullopt);
    EXPECT_EQ(bare->fragment, std::nullopt);
    // Without the two slashes there is no authority, so h is read as part of the path and not as a
    // host.
    EXPECT_EQ(ProviderURLComponents::parse("h/v1")->host, std::nullopt);
    EXPECT_EQ(ProviderURLComponents::parse("https://h:/v1")->port, "");

    // These cover raw spaces, tabs and non-ASCII letters, broken percent escapes, a non-digit
    // port, malformed bracketed hosts, a second hash, brackets in a path, a scheme that starts
    // with a digit, and quotes or angle brackets.
    for (const std::string_view text : {"https://h /v1", "https://h/\tv1", "https://h/é", "https://h/%4", "https://h/%zz", "https://h:8o/v1",
                                        "https://[::1/v1", "https://[::1]x/v1", "https://[zz]/v1", "https://h/v1#a#b", "https://h/[v1]",
                                        "1https://h/v1", "https://h/v1\"", "https://h<>/v1"}) {
        EXPECT_EQ(ProviderURLComponents::parse(text), std::nullopt) << text;
    }
    // A complete percent escape and punctuation such as semicolons and parentheses are valid in a
    // path.
    EXPECT_TRUE(ProviderURLComponents::parse("https://h/v1%2F;x=1(a)").has_value());

    ProviderURLComponents relative = *full;
    relative.path = "v1";  // a relative path cannot follow an authority
    // Joining the parts would give 8080v1 after the host, running the path into the port, so
    // string() returns nullopt.
    EXPECT_EQ(relative.string(), std::nullopt);
}

TEST(ProviderEndpointPolicyTests, NormalisingLowercasesOnlyTheHostAndRefusesWhatIsNotAnAPIBase) {
    struct Case {
        std::string input;
        std::string expected;  // the result, or the refusal's text
    };
    const Case cases[] = {
        {" http://LOCALHOST:8080/v1// ", "http://localhost:8080/v1"},
        {"https://API.Example.COM/V1/Chat", "https://api.example.com/V1/Chat"},
        {"https://192.168.1.10/v1", "https://192.168.1.10/v1"},
        {"http://[::1]:8080/v1", "http://[::1]:8080/v1"},
        {"http://127.0.0.1/v1", "http://127.0.0.1/v1"},
        {"\u00A0https://h/v1\n", "https://h/v1"},
        {"https://h/v1/model", "https://h/v1/model"},
        {"https://h/v1/models/", "https://h/v1/models"},
        {"https://h:443/v1", "https://h:443/v1"},
        {"https://h", "https://h"},
        {"http://192.168.1.10/v1", schemeText},
        {"http://localhost.example.com/v1", schemeText},
        {"https://h/v1?", schemeText},
        {"https://h/v1#", schemeText},
        {"https://u@h/v1", schemeText},
        {"https://u:p@h/v1", schemeText},
        {"https://@h/v1", schemeText},
        {"ftp://h/v1", schemeText},
        {"HTTPS://h/v1", schemeText},
        {"Http://localhost/v1", schemeText},
        {"h/v1", schemeText},
        {"https:h/v1", schemeText},
        {"https:///v1", schemeText},
        {"https://h /v1", schemeText},
        {"", schemeText},
        {"https://h/v1" + std::string(2049 - 12, ' '), schemeText},
        {"https://h/v1/models", endpointText},
        {"https://h/V1/Chat/Completions", endpointText},
        {"https://h/models", endpointText},
    };
    for (const Case& c : cases) {
        std::string result;
        // Result and refusal share one string, so a row that should be refused but passes shows
        // the URL it produced.
        try {
            result = ProviderEndpointPolicy::normalized(c.input);
        } catch (const ProviderClientError& error) {
            result = error.description();
        }
        EXPECT_EQ(result, c.expected) << c.input;
    }
    // The limit of 2048 applies to the text before trimming. The URL has 12 characters, so 2036
    // spaces reach the limit and pass, while the row above with 2037 is refused although it would
    // trim to the same URL.
    EXPECT_EQ(ProviderEndpointPolicy::normalized("https://h/v1" + std::string(2048 - 12, ' ')), "https://h/v1");
}

// The trailing slash shows that validate accepts a base URL not yet in normalised form, and the
// second model shows that U+007F is allowed in an id, unlike the tab and line breaks refused
// below.
ProviderConnection validConnection() {
    ProviderConnection connection;
    connection.name = "Lab";
    connection.baseURL = "https://api.example.com/v1/";
    connection.models = {{"gpt", true}, {"other\u007F", false}};
    return connection;
}

TEST(ProviderEndpointPolicyTests, ValidationChecksEverySettingInOrder) {
    using Change = std::function<void(ProviderConnection&)>;
    struct Case {
        std::string_view name;
        Change change;
        std::string expected;  // "" passes
    };
    // Gives the ids m0, m1 and so on. They must be distinct, or the 2001 case could be refused for
    // a repeated id instead of for the count.
    const auto modelsNamed = [](std::size_t count) {
        std::vector<ProviderModelChoice> models;
        for (std::size_t index = 0; index < count; ++index) models.push_back({"m" + std::to_string(index), true});
        return models;
    };
    // Rows with two faults fix the order: base URL, capability path, general settings, then
    // header. Limits are tested on both sides, and ids are measured in bytes: 510 letters plus a
    // two-byte é make 512 and pass. An output limit of 0 is refused when the explicit flag is
    // unset or true, and ignored when it is false.
    const Case cases[] = {
        {"the valid record", [](ProviderConnection&) {}, ""},
        {"a base URL first", [](ProviderConnection& c) { c.baseURL = "http://h/v1"; c.name = " "; }, schemeText},
        {"then the capability path", [](ProviderConnection& c) { c.capabilityMetadataPath = "/caps"; c.name = " "; },
         "The optional capability path must be relative to the API base, such as capabilities. URLs, queries and parent paths are not "
         "allowed."},
        {"a name of spaces", [](ProviderConnection& c) { c.name = "   "; }, settingsText},
        {"a name of line breaks", [](ProviderConnection& c) { c.name = "\n\u2028"; }, settingsText},
        {"161 characters", [](ProviderConnection& c) { c.name = std::string(161, 'n'); }, settingsText},
        {"160 characters", [](ProviderConnection& c) { c.name = std::string(160, 'n'); }, ""},
        {"2001 models", [&](ProviderConnection& c) { c.models = modelsNamed(2001); }, settingsText},
        {"2000 models", [&](ProviderConnection& c) { c.models = modelsNamed(2000); }, ""},
        {"a repeated id", [](ProviderConnection& c) { c.models.push_back({"gpt", false}); }, settingsText},
        {"an empty id", [](ProviderConnection& c) { c.models.push_back({"", false}); }, settingsText},
        {"a tab", [](ProviderConnection& c) { c.models.push_back({"a\tb", false}); }, settingsText},
        {"a CR", [](ProviderConnection& c) { c.models.push_back({"a\rb", false}); }, settingsText},
        {"U+0085", [](ProviderConnection& c) { c.models.push_back({"a\u0085b", false}); }, settingsText},
        {"U+2028", [](ProviderConnection& c) { c.models.push_back({"a\u2028b", false}); }, settingsText},
        {"513 bytes", [](ProviderConnection& c) { c.models.push_back({std::string(513, 'm'), false}); }, settingsText},
        {"512 bytes and non-ASCII", [](ProviderConnection& c) { c.models.push_back({std::string(510, 'm') + "é", false}); }, ""},
        {"a legacy limit of 0", [](ProviderConnection& c) { c.maximumOutputTokens = 0; }, settingsText},
        {"no limit in force", [](ProviderConnection& c) { c.maximumOutputTokens = 0; c.hasExplicitOutputTokenLimit = false; }, ""},
        {"an explicit limit of 0", [](ProviderConnection& c) { c.maximumOutputTokens = 0; c.hasExplicitOutputTokenLimit = true; }, settingsText},
        {"time-out 9", [](ProviderConnection& c) { c.timeoutSeconds = 9; }, settingsText},
        {"time-out 10", [](ProviderConnection& c) { c.timeoutSeconds = 10; }, ""},
        {"time-out 600", [](ProviderConnection& c) { c.timeoutSeconds = 600; }, ""},
        {"time-out 601", [](ProviderConnection& c) { c.timeoutSeconds = 601; }, settingsText},
        {"max_output", [](ProviderConnection& c) { c.outputTokenField = "max_output"; }, settingsText},
        {"max_tokens", [](ProviderConnection& c) { c.outputTokenField = "max_tokens"; }, ""},
        {"settings before the header", [](ProviderConnection& c) { c.timeoutSeconds = 9; c.authentication = ProviderConnection::Authentication::header; c.headerName = ""; }, settingsText},
    };
    for (const Case& c : cases) {
        // A new record per row keeps one change from leaking into the next.
        ProviderConnection connection = validConnection();
        c.change(connection);
        EXPECT_EQ(refusal([&] { ProviderEndpointPolicy::validate(connection); }), c.expected) << c.name;
    }
}

TEST(ProviderEndpointPolicyTests, OnlyHeaderAuthenticationChecksTheHeaderName) {
    using A = ProviderConnection::Authentication;
    struct Case {
        A authentication;
        std::string header;
        bool passes;
    };
    // A header name may have up to 80 characters; underscores, non-ASCII letters and the reserved
    // names Cookie and HOST are refused. The bearer row passes with Cookie because the name is not
    // checked unless header authentication is chosen.
    const Case cases[] = {
        {A::header, "X-API-Key", true},  {A::header, "X_Key", false},       {A::header, "Cookie", false},
        {A::header, "HOST", false},      {A::header, "", false},            {A::header, std::string(81, 'x'), false},
        {A::header, std::string(80, 'x'), true}, {A::header, "X-Ké", false}, {A::bearer, "Cookie", true},
        {A::none, "", true},
    };
    for (const Case& c : cases) {
        ProviderConnection connection = validConnection();
        connection.authentication = c.authentication;
        connection.headerName = c.header;
        // The base record is otherwise valid, so the header text can come only from the name under
        // test.
        EXPECT_EQ(refusal([&] { ProviderEndpointPolicy::validate(connection); }), c.passes ? "" : headerText) << c.header;
    }
}

}  // namespace
}  // namespace korvel
