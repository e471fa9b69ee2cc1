#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KORVELCore/Stores/JSONFileUserDefaults.h"
#include "KORVELTestSupport/TemporaryFolder.h"
#include "Reader/ReaderService.h"
#include "Reader/UnavailableReaderSpeechDriver.h"

namespace korvel::test {

// User defaults in one JSON file that write down every change, as "<key>" for a write and
// "-<key>" for a removal, in order.
class RecordingUserDefaults final : public UserDefaults {
public:
    explicit RecordingUserDefaults(const std::filesystem::path& file) : inner_(file) {}

    std::vector<std::string> writes;

    std::optional<bool> boolean(std::string_view key) const override { return inner_.boolean(key); }
    std::optional<std::int64_t> integer(std::string_view key) const override { return inner_.integer(key); }
    std::optional<std::string> text(std::string_view key) const override { return inner_.text(key); }
    std::optional<std::vector<std::uint8_t>> data(std::string_view key) const override { return inner_.data(key); }
    void setBoolean(std::string_view key, bool value) override {
        record(key);
        inner_.setBoolean(key, value);
    }
    void setInteger(std::string_view key, std::int64_t value) override {
        record(key);
        inner_.setInteger(key, value);
    }
    void setText(std::string_view key, std::string_view value) override {
        record(key);
        inner_.setText(key, value);
    }
    void setData(std::string_view key, const std::vector<std::uint8_t>& value) override {
        record(key);
        inner_.setData(key, value);
    }
    void remove(std::string_view key) override {
        record("-" + std::string(key));
        inner_.remove(key);
    }
    void removePersistentDomain(std::string_view domainName) override { inner_.removePersistentDomain(domainName); }
    std::optional<std::string> rawValue(std::string_view key) const override { return inner_.rawValue(key); }
    void setRawValue(std::string_view key, const std::optional<std::string>& json) override {
        record(json ? std::string(key) : "-" + std::string(key));
        inner_.setRawValue(key, json);
    }

    // The bytes under a data key as text; none when it holds no data.
    std::optional<std::string> dataText(std::string_view key) const {
        const auto bytes = data(key);
        if (!bytes) return std::nullopt;
        return std::string(bytes->begin(), bytes->end());
    }

private:
    void record(std::string_view key) { writes.emplace_back(key); }
    JSONFileUserDefaults inner_;
};

// What a Reader double stands on when a test gives it nothing: a driver without voices and its
// own defaults file in the process's test folder.
inline ReaderService::Dependencies readerDoubleDependencies(std::shared_ptr<UserDefaults> defaults = nullptr) {
    static std::atomic<int> made{0};
    ReaderService::Dependencies dependencies;
    dependencies.driver = std::make_shared<UnavailableReaderSpeechDriver>();
    dependencies.userDefaults = defaults ? std::move(defaults)
                                         : std::make_shared<JSONFileUserDefaults>(processTestFolder() / "reader-doubles" /
                                                                                  ("defaults-" + std::to_string(++made) + ".json"));
    dependencies.localeIdentifier = "en_US";
    return dependencies;
}

}  // namespace korvel::test
