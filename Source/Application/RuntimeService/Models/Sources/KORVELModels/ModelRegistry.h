#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace korvel::models {

// What the library knows about particular published models, by repository
// ("owner/name"): the extra tokens that end a generation beside those the model's own files
// name. Any thread may register and look up at any time.
class ModelRegistry final {
public:
    void registerExtraEOSTokens(const std::string& repository, std::set<std::string> tokens);
    // The extra stop tokens of `repository`; none for a repository the registry does not know.
    std::set<std::string> extraEOSTokens(const std::string& repository) const;

    static const std::shared_ptr<ModelRegistry>& shared();

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::set<std::string>> extraEOSTokens_;
};

}  // namespace korvel::models
