#include "Views/Reader/ReaderService.h"

namespace korvel {

namespace {

class IdleReaderService final : public ReaderService {
public:
    ReaderActivity activity() const override { return ReaderActivity::idle(); }
    void observeMessageUpdate(const std::string&, const std::string&, bool) override {}
    void stop(ReaderPlaybackOutcome) override {}
    void recoverAfterApplicationActivation() override {}
    std::optional<std::string> progressLabel(const std::string&) const override { return std::nullopt; }
    void toggleMessage(const std::string&, const std::string&, bool) override {}
};

}  // namespace

std::shared_ptr<ReaderService> ReaderService::makeIdle() { return std::make_shared<IdleReaderService>(); }

}  // namespace korvel
