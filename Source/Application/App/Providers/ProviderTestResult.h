#pragma once

#include <string>

#include "KORVELCore/Foundation/Date.h"
#include "KORVELCore/Foundation/JSONCoding.h"

namespace korvel {

// The result of a completed connection test, tied to the connection's settings by the
// fingerprint they had when it ran. Plain value; any thread.
struct ProviderTestResult {
    std::string fingerprint;  // the connection's `fingerprint()` when the test ran
    std::string modelID;      // the model tested
    Date testedAt;
    double elapsedSeconds = 0;
    bool streaming = false;  // whether the test read server-sent events

    friend bool operator==(const ProviderTestResult&, const ProviderTestResult&) = default;
};

// Every key is required; the date follows the writer's or reader's date coding form.
JSON toJSON(const ProviderTestResult& result);
void fromJSON(const JSON& json, ProviderTestResult& out);

}  // namespace korvel
