// A streamed chat completion of just under 16 MiB in 16-byte pieces, read by the Client
// generation over a loopback server (no-op text handler), next to the same bytes read from a
// plain socket and each event's JSON parsed with readJSON, in the same run. Aim: ratio <= 1.5.
// Prints figures; asserts nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/ThreadPool.h"
#include "KORVELTestSupport/LoopbackHTTPServer.h"
#include "Providers/CurlProviderHTTPClient.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads the clock itself, so the interval ends at this call; the steady clock keeps a system time
// change from distorting a round.
double milliseconds(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Repeats one fixed event until another would pass the size bound, then appends the terminator;
// `events` is overwritten with the count. An event is 93 bytes and the terminator 14, so the loop
// stops at 180355 events and the body is 16773029 bytes.
std::string streamBody(std::size_t& events) {
    // The blank line that ends an event sits in an ordinary literal, since a raw string would keep
    // \n as two characters.
    const std::string event = R"(data: {"choices":[{"index":0,"delta":{"content":"0123456789abcdef"},"finish_reason":null}]})"
                              "\n\n";
    const std::string done = "data: [DONE]\n\n";
    std::string body;
    events = 0;
    // Counting the terminator here keeps the finished body below the bound as well, 4096 bytes
    // short of 16 MiB.
    while (body.size() + event.size() + done.size() < 16'777'216 - 4096) {
        body += event;
        ++events;
    }
    return body + done;
}

// The floor: the raw bytes over a socket, split into lines, each data line parsed.
std::size_t plainRead(int port, std::size_t expectedBody) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
    const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), 0) < 0) return 0;
    std::string pending;
    bool inBody = false;
    std::size_t bodyBytes = 0;
    std::size_t parsed = 0;
    char buffer[65536];
    while (bodyBytes < expectedBody) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        if (!inBody) {
            const auto end = pending.find("\r\n\r\n");
            // The header terminator may be split between two receives, so the bytes stay in
            // `pending` and the search is repeated.
            if (end == std::string::npos) continue;
            // Body bytes that arrived along with the headers are kept and go through the line loop
            // below.
            pending.erase(0, end + 4);
            inBody = true;
        }
        std::size_t start = 0;
        for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos; start = newline + 1) {
            const std::string_view line(pending.data() + start, newline - start);
            // The added 1 is the newline the view leaves out: an event counts 92 + 1 for its two
            // lines, 93 in all, so the total meets `expectedBody` exactly.
            bodyBytes += line.size() + 1;
            // The brace lets blank lines and the [DONE] line pass uncounted as JSON; substr(6)
            // then drops "data: ".
            if (line.starts_with("data: {")) {
                const korvel::JSON chunk = korvel::readJSON(line.substr(6));
                parsed += chunk.size();
            }
        }
        // Erasing once per receive, not per line, moves the remaining bytes only once and keeps
        // the views valid while they are parsed. An unfinished line stays in front for the next
        // receive to complete.
        pending.erase(0, start);
    }
    ::close(fd);
    return parsed;
}

}  // namespace

int main() {
    std::size_t events = 0;
    const std::string body = streamBody(events);
    korvel::test::LoopbackHTTPServer server;
    server.route("/v1/chat/completions", {.headers = {{"Content-Type", "text/event-stream"}}, .body = body});

    auto gate = std::make_shared<korvel::ProviderPrivacyGate>(false);
    korvel::CurlProviderHTTPClient client(gate);
    korvel::ThreadPool pool(1);
    korvel::ProviderConnection connection;
    connection.baseURL = server.url("/v1");
    connection.authentication = korvel::ProviderConnection::Authentication::none;

    constexpr int rounds = 5;
    // Starting values that the first round replaces, whatever it measures.
    double plain = 1e300;
    double generated = 1e300;
    double worstPlain = 0;
    double worstGenerated = 0;
    std::size_t pieces = 0;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        if (plainRead(server.port(), body.size()) == 0) {
            std::printf("the plain read failed\n");
            return 1;
        }
        const double plainTime = milliseconds(start);
        plain = std::min(plain, plainTime);
        worstPlain = std::max(worstPlain, plainTime);

        // Reset each round, so the printed count is that of the last round alone.
        pieces = 0;
        start = Clock::now();
        // The handler holds `pieces` by reference and runs through the pool, so the count is read
        // only after the wait below.
        auto outcome = korvel::start(pool, client.generate(connection, std::nullopt, "m", "hi", {}, 0, korvel::UUID::random(), std::nullopt,
                                                           gate->currentPermit(), [&pieces](std::vector<std::string> batch) -> korvel::Task<void> {
                                                               pieces += batch.size();
                                                               co_return;
                                                           }));
        try {
            (void)outcome.wait();
        } catch (const std::exception& error) {
            std::printf("the generation failed: %s\n", error.what());
            return 1;
        }
        const double generatedTime = milliseconds(start);
        generated = std::min(generated, generatedTime);
        worstGenerated = std::max(worstGenerated, generatedTime);
    }
    std::printf("%zu events, %zu bytes, %zu pieces delivered\n", events, body.size(), pieces);
    std::printf("plain socket + readJSON: best %.1f ms (worst %.1f)\n", plain, worstPlain);
    std::printf("generate: best %.1f ms (worst %.1f)\n", generated, worstGenerated);
    // Compares the best rounds, those least disturbed by other load: 40 ms plain and 52 ms
    // generated give 1.30.
    std::printf("ratio %.2f (aim <= 1.5)\n", generated / plain);
    return 0;
}
