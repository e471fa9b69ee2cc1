#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "Application/Companion/CompanionVoiceConversationModel.h"

namespace korvel {

// Reaches what the conversation loop installs and keeps, which only the loop sets in the program.
class CompanionVoiceConversationTestAccess {
public:
    using Model = CompanionVoiceConversationModel;
    static void beginConversation(Model& model, const UUID& id, const std::shared_ptr<ReaderService>& reader, std::function<bool()> canContinue,
                                  std::function<void(const UUID&)> cancelRequest) {
        model.beginConversation(id, reader, std::move(canContinue), std::move(cancelRequest));
    }
    static void storeCapture(Model& model, std::optional<Model::Capture> capture) { model.storeCapture(std::move(capture)); }
    static void clearValidity(Model& model) { model.canContinueConversation_ = nullptr; }
    static void holdFinalization(Model& model) { model.spokenTurnFinalizationID_ = UUID::random(); }
    static bool hasFinalizationTask(const Model& model) { return model.spokenTurnFinalizationTask_.has_value(); }
    static const std::optional<UUID>& requestID(const Model& model) { return model.conversationRequestID_; }
    // The continuation check the loop installed; none without a conversation.
    static std::function<bool()> continuationCheck(const Model& model) { return model.canContinueConversation_; }
};

}  // namespace korvel
