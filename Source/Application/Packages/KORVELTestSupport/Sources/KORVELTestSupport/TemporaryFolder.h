#pragma once

#include <filesystem>
#include <string>

namespace korvel::test {

// A fresh folder that is removed with everything in it when the object goes away.
class TemporaryFolder final {
public:
    explicit TemporaryFolder(std::filesystem::path parent = {});
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The folder the shared test main made for this process; KORVEL_STORAGE_ROOT, XDG_CONFIG_HOME
// and XDG_RUNTIME_DIR point below it.
const std::filesystem::path& processTestFolder();

// Writes bytes to a file, creating parent folders. For fixtures only.
void writeFile(const std::filesystem::path& path, std::string_view bytes);
std::string readFile(const std::filesystem::path& path);

// `piece` written `times` times in a row.
std::string repeated(std::string_view piece, std::size_t times);

}  // namespace korvel::test
