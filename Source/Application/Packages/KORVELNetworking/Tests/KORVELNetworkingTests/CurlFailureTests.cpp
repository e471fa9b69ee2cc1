/*
 * Checks how a libcurl result and a socket errno turn into a failure kind that does not depend on
 * libcurl, which results count as an oversized header line, and how the no-proxy list is built.
 * The first two tests pass plain values in and compare what comes back. The last one works through
 * process-wide environment variables, so each of its blocks holds scoped objects that set up one
 * case for the call made inside that block.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "KORVELTestSupport/ScopedEnvironment.h"
#include "KORVELNetworking/Curl.h"
#include "KORVELNetworking/CurlFailure.h"

namespace korvel {
namespace {

TEST(CurlFailureTests, ClassifiesResultsIntoNeutralKinds) {
    struct Case {
        CURLcode code;
        long osErrno;
        CurlFailureKind kind;
    };
    // The errno column decides between rows with the same code: CURLE_COULDNT_CONNECT is
    // cannotConnectToHost with ECONNREFUSED, but notConnectedToInternet with ENETUNREACH or
    // ENETDOWN. The last two rows are local failures rather than network ones and stay unknown.
    const Case cases[] = {
        {CURLE_OPERATION_TIMEDOUT, 0, CurlFailureKind::timedOut},
        {CURLE_COULDNT_RESOLVE_HOST, 0, CurlFailureKind::cannotFindHost},
        {CURLE_COULDNT_RESOLVE_PROXY, 0, CurlFailureKind::cannotFindHost},
        {CURLE_COULDNT_CONNECT, ECONNREFUSED, CurlFailureKind::cannotConnectToHost},
        {CURLE_COULDNT_CONNECT, ENETUNREACH, CurlFailureKind::notConnectedToInternet},
        {CURLE_COULDNT_CONNECT, ENETDOWN, CurlFailureKind::notConnectedToInternet},
        {CURLE_RECV_ERROR, ECONNRESET, CurlFailureKind::networkConnectionLost},
        {CURLE_SEND_ERROR, EPIPE, CurlFailureKind::networkConnectionLost},
        {CURLE_GOT_NOTHING, 0, CurlFailureKind::networkConnectionLost},
        {CURLE_PARTIAL_FILE, 0, CurlFailureKind::networkConnectionLost},
        {CURLE_HTTP2, 0, CurlFailureKind::networkConnectionLost},
        {CURLE_HTTP2_STREAM, 0, CurlFailureKind::networkConnectionLost},
        {CURLE_PEER_FAILED_VERIFICATION, 0, CurlFailureKind::serverCertificateUntrusted},
        {CURLE_SSL_CONNECT_ERROR, 0, CurlFailureKind::secureConnectionFailed},
        {CURLE_SSL_CERTPROBLEM, 0, CurlFailureKind::secureConnectionFailed},
        {CURLE_SSL_CACERT_BADFILE, 0, CurlFailureKind::secureConnectionFailed},
        {CURLE_TOO_MANY_REDIRECTS, 0, CurlFailureKind::tooManyRedirects},
        {CURLE_UNSUPPORTED_PROTOCOL, 0, CurlFailureKind::unsupportedURL},
        {CURLE_WEIRD_SERVER_REPLY, 0, CurlFailureKind::badServerResponse},
        {CURLE_WRITE_ERROR, 0, CurlFailureKind::unknown},
        {CURLE_OUT_OF_MEMORY, 0, CurlFailureKind::unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(classifyCurlFailure(c.code, c.osErrno), c.kind) << curl_easy_strerror(c.code) << " errno " << c.osErrno;
}

TEST(CurlFailureTests, KnowsBothResultsOfAnOversizedHeaderLine) {
    // classifyCurlFailure gives unknown for this same code, so a caller that wants to tell a too
    // long header line apart has to ask here as well.
    EXPECT_TRUE(isOversizedHeaderLine(CURLE_OUT_OF_MEMORY));
    // Written as a number so that the test also builds against libcurl headers that lack the name.
    EXPECT_TRUE(isOversizedHeaderLine(static_cast<CURLcode>(100)));  // CURLE_TOO_LARGE from libcurl 8.6
    EXPECT_FALSE(isOversizedHeaderLine(CURLE_RECV_ERROR));
    EXPECT_FALSE(isOversizedHeaderLine(CURLE_WEIRD_SERVER_REPLY));
}

TEST(CurlFailureTests, LoopbackIsNeverProxiedWhateverTheEnvironmentSays) {
    {
        // Both spellings are overridden, because a value inherited from the machine running the
        // tests would otherwise show up in the expected list.
        test::ScopedEnvironment none("no_proxy", nullptr);
        test::ScopedEnvironment noneUpper("NO_PROXY", nullptr);
        EXPECT_EQ(noProxyHostsWithLoopback(), "localhost,127.0.0.0/8,::1");
    }
    {
        test::ScopedEnvironment lower("no_proxy", "example.org");
        EXPECT_EQ(noProxyHostsWithLoopback(), "example.org,localhost,127.0.0.0/8,::1");
    }
    {
        test::ScopedEnvironment lower("no_proxy", nullptr);
        test::ScopedEnvironment upper("NO_PROXY", "*");
        // To libcurl a lone asterisk already exempts every host from the proxy, and it has that
        // meaning only as the whole value, so the loopback entries must not be appended to it.
        EXPECT_EQ(noProxyHostsWithLoopback(), "*");
    }
}

}  // namespace
}  // namespace korvel
