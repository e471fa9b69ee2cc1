#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "KORVELModels/Media.h"

namespace korvel::models::Chat {

enum class Role { user, assistant, system, tool };

// "user", "assistant", "system", "tool": the role as chat templates read it.
std::string_view roleName(Role role);

// One message of a conversation with the media attached to it. `toolCallID` names the call a
// tool message answers; `toolCalls` (a JSON list) are the calls an assistant message made.
struct Message {
    Role role = Role::user;
    std::string content;
    std::vector<InputImage> images;
    std::vector<InputVideo> videos;
    std::vector<InputAudio> audio;
    std::optional<std::string> toolCallID;
    std::optional<nlohmann::json> toolCalls;

    static Message system(std::string content) { return {Role::system, std::move(content), {}, {}, {}, {}, {}}; }
    static Message user(std::string content, std::vector<InputImage> images = {}, std::vector<InputVideo> videos = {},
                        std::vector<InputAudio> audio = {}) {
        return {Role::user, std::move(content), std::move(images), std::move(videos), std::move(audio), {}, {}};
    }
    static Message assistant(std::string content) { return {Role::assistant, std::move(content), {}, {}, {}, {}, {}}; }
    static Message tool(std::string content, std::optional<std::string> toolCallID = std::nullopt) {
        return {Role::tool, std::move(content), {}, {}, {}, std::move(toolCallID), {}};
    }
};

}  // namespace korvel::models::Chat
