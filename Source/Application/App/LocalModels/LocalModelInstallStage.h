#pragma once

#include <string>

namespace korvel {

// The step a running installation is at. Plain value; any thread. Equal when the same case with
// the same path.
class LocalModelInstallStage {
public:
    enum class Case { downloading, verifying, preparing, registering };

    // Transferring the manifest file at this relative path.
    static LocalModelInstallStage downloading(std::string path) { return {Case::downloading, std::move(path)}; }
    // Comparing the file at this relative path with the manifest.
    static LocalModelInstallStage verifying(std::string path) { return {Case::verifying, std::move(path)}; }
    // Setting up staging; shown from the moment an installation starts.
    static LocalModelInstallStage preparing() { return {Case::preparing, {}}; }
    // Publishing the verified files.
    static LocalModelInstallStage registering() { return {Case::registering, {}}; }

    Case kind() const { return case_; }
    // The relative path of `downloading` and `verifying`; empty otherwise.
    const std::string& path() const { return path_; }

    friend bool operator==(const LocalModelInstallStage&, const LocalModelInstallStage&) = default;

private:
    LocalModelInstallStage(Case kind, std::string path) : case_(kind), path_(std::move(path)) {}

    Case case_;
    std::string path_;
};

}  // namespace korvel
