/*
 * Collects log messages for the life of a test, runs requests on the test executor under the
 * gate's current permit, and turns thrown failures into values a test can inspect. A fetch is
 * started, driven until it is decided, and then yields its result or throws.
 */
#pragma once

// A Client HTTP client over its own privacy gate, a loopback server to answer it and a test
// executor to run its tasks on. Every log line of a test is collected, and none may hold a
// credential.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KORVELPlatform/Async/Start.h"
#include "KORVELPlatform/Async/TestExecutor.h"
#include "KORVELPlatform/Logger.h"
#include "KORVELTestSupport/LoopbackHTTPServer.h"
#include "Providers/CurlProviderHTTPClient.h"
#include "Support/Driving.h"

namespace korvel::test {

// Rethrows the pointer to learn its type. A null pointer or an exception of another type gives an
// empty result; a type derived from E matches but is copied as a plain E.
template <class E>
std::optional<E> errorOf(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const E& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

template <class F>
std::exception_ptr failureOf(F&& work) {
    try {
        work();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

class ProviderClientFixture : public ::testing::Test {
protected:
    ProviderClientFixture() {
        Logger::setSinkForTesting([this](Logger::Level, std::string_view, std::string_view, std::string_view message) {
            // The lock lets messages come from several threads. The text is copied because the
            // view belongs to the caller.
            const std::lock_guard guard(logMutex);
            logLines.emplace_back(message);
        });
    }
    ~ProviderClientFixture() override {
        // The sink captures this object, so it is removed before the members it writes to are
        // destroyed.
        Logger::setSinkForTesting({});
        for (const std::string& line : logLines) {
            EXPECT_EQ(line.find("Bearer"), std::string::npos) << line;
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }

    ProviderConnection connection(ProviderConnection::Authentication authentication = ProviderConnection::Authentication::bearer) const {
        ProviderConnection made;
        made.baseURL = server.url("/v1");
        made.authentication = authentication;
        made.headerName = "X-Key";
        return made;
    }
    // The permit is taken when this is called, so a gate change meant to affect the request's
    // permit must come first.
    OneShot<std::string> fetch(ProviderByteRequest request, std::int64_t limit = 1 << 20) {
        return start(executor, client->data(std::move(request), limit, gate->currentPermit()));
    }
    std::string fetched(ProviderByteRequest request, std::int64_t limit = 1 << 20) {
        return driveUntilDecided(executor, fetch(std::move(request), limit), std::chrono::seconds(15));
    }
    // Null means the fetch succeeded.
    std::exception_ptr fetchFailure(ProviderByteRequest request, std::int64_t limit = 1 << 20) {
        return failureOf([&] { (void)fetched(std::move(request), limit); });
    }

    // Tests must use this value as their credential for the destructor's search to find a leak.
    static constexpr const char* secret = "sk-4711-secret";
    TestExecutor executor;
    std::shared_ptr<ProviderPrivacyGate> gate = std::make_shared<ProviderPrivacyGate>(false);
    LoopbackHTTPServer server;
    std::unique_ptr<CurlProviderHTTPClient> client = std::make_unique<CurlProviderHTTPClient>(gate);
    std::mutex logMutex;
    std::vector<std::string> logLines;
};

}  // namespace korvel::test
