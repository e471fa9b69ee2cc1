#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "KORVELCore/Catalogue/CuratedModel.h"
#include "KORVELCore/Sessions/KORVELCompanionCharacter.h"
#include "KORVELCore/Sessions/KORVELProviderTarget.h"

namespace korvel {

// Answers questions about the assistant's identity, the user's name and the model from what the
// application knows for certain, and the provider instructions that name the selected Client
// connection and model as quoted data. Pure functions; "nothing" means the application must not
// answer itself.
struct KORVELModelIdentityDisclosure {
    using Character = std::optional<KORVELCompanionCharacter>;
    using Name = std::optional<std::string>;
    static constexpr std::size_t maximumProviderInstructionBytes = 4096;

    static std::optional<std::string> nameAnswer(std::string_view question, const Name& userFriendlyName, Character character);
    static bool isDirectModelIdentityQuestion(std::string_view question);

    // What a composer message asks of the application itself: the answer to a question about the
    // user's name, and whether it asks the model's identity directly (only in a companion
    // conversation). A message with attachments asks neither.
    struct IdentityQuestion {
        std::optional<std::string> nameAnswer;
        bool direct = false;

        bool asked() const { return nameAnswer.has_value() || direct; }
    };
    static IdentityQuestion identityQuestion(std::string_view message, bool hasAttachments, const Name& userFriendlyName,
                                             Character character);

    static std::optional<std::string> localAnswer(const CuratedModel& model);
    static std::optional<std::string> tarinLocalAnswer(const CuratedModel& model);
    static std::optional<std::string> mireoLocalAnswer(const CuratedModel& model);
    static std::optional<std::string> localAnswer(const CuratedModel& model, Character character);

    static std::optional<std::string> providerAnswer(const KORVELProviderRequestIdentity& identity);
    static std::optional<std::string> tarinProviderAnswer(const KORVELProviderRequestIdentity& identity);
    static std::optional<std::string> mireoProviderAnswer(const KORVELProviderRequestIdentity& identity);
    static std::optional<std::string> providerAnswer(const KORVELProviderRequestIdentity& identity, Character character);

    static std::optional<std::string> providerInstructions(const KORVELProviderRequestIdentity& identity);
    static std::optional<std::string> tarinProviderInstructions(const KORVELProviderRequestIdentity& identity);
    static std::optional<std::string> nylaProviderInstructions(const KORVELProviderRequestIdentity& identity);
    static std::optional<std::string> mireoProviderInstructions(const KORVELProviderRequestIdentity& identity);
    static std::optional<std::string> personalisedProviderInstructions(const KORVELProviderRequestIdentity& identity,
                                                                       Character character, const Name& userFriendlyName);

    // The trimmed text, or nothing when it is empty, longer than `maximumBytes` or holds a control
    // or format character.
    static std::optional<std::string> safe(std::string_view text, std::size_t maximumBytes);
};

}  // namespace korvel
