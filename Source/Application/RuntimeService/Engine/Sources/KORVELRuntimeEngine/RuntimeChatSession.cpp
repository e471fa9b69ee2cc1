/*
 * Adapts the model library's chat session to the engine's interface, so that generation code can
 * hold either it or a scripted one. The factory takes the settings, the wrapper moves them into
 * the one session it owns, and each later call is forwarded to that session.
 */
#include "KORVELRuntimeEngine/RuntimeChatSession.h"

#include <utility>

#include "KORVELModels/ChatSession.h"

namespace korvel::runtime {

namespace {

class LibraryChatSession final : public RuntimeChatSession {
public:
    explicit LibraryChatSession(ChatSessionSettings settings)
        : session_(std::move(settings.container), std::move(settings.instructions), std::move(settings.parameters),
                   std::move(settings.processing), std::move(settings.additionalContext), std::move(settings.tools),
                   std::move(settings.beforeNextToken)) {}

    AsyncStream<models::Generation> streamDetails(std::string prompt, models::Chat::Role role,
                                                  std::vector<models::InputImage> images, std::vector<models::InputVideo> videos,
                                                  std::vector<models::InputAudio> audio) override {
        return session_.streamDetails(std::move(prompt), role, std::move(images), std::move(videos), std::move(audio));
    }
    Task<void> synchronize() override { return session_.synchronize(); }
    void clear() override { session_.clear(); }

private:
    models::ChatSession session_;
};

}  // namespace

// The returned function captures nothing, so it can be copied freely and each call makes an
// independent session owned by its caller.
ChatSessionFactory libraryChatSessions() {
    return [](ChatSessionSettings settings) -> std::unique_ptr<RuntimeChatSession> {
        return std::make_unique<LibraryChatSession>(std::move(settings));
    };
}

}  // namespace korvel::runtime
