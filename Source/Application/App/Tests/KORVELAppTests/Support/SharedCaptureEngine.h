#pragma once

#include <memory>

#include "Companion/CaptureEngine.h"

namespace korvel::test {

// Hands a driver a capture engine that the test keeps too, so it can still reach the engine after
// the driver dropped its run.
class SharedCaptureEngine final : public CaptureEngine {
public:
    explicit SharedCaptureEngine(std::shared_ptr<CaptureEngine> engine) : engine_(std::move(engine)) {}

    std::optional<PcmFormat> inputFormat() override { return engine_->inputFormat(); }
    void installTap(std::uint32_t bufferFrames, Tap tap) override { engine_->installTap(bufferFrames, std::move(tap)); }
    void removeTap() override { engine_->removeTap(); }
    void setConfigurationChangeHandler(std::function<void()> handler) override { engine_->setConfigurationChangeHandler(std::move(handler)); }
    void prepare() override { engine_->prepare(); }
    void start() override { engine_->start(); }
    void stop() override { engine_->stop(); }

private:
    std::shared_ptr<CaptureEngine> engine_;
};

}  // namespace korvel::test
