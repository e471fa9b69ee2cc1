#include <gtest/gtest.h>

#include <string>

#include "Companion/OskaSpriteAtlas.h"

namespace korvel {

TEST(OskaSpriteAtlas, NoLookIsBundledYetAndEachAnswersTheSameError) {
    for (auto character : {KORVELCompanionCharacter::tarin, KORVELCompanionCharacter::oska, KORVELCompanionCharacter::korvel}) {
        for (auto colour : {CompanionDressColour::red, CompanionDressColour::black, CompanionDressColour::blue, CompanionDressColour::pink}) {
            for (auto outfit : {CompanionTarinOutfit::black, CompanionTarinOutfit::white}) {
                const auto atlas = OskaSpriteAtlas::bundled(character, colour, outfit);
                ASSERT_FALSE(atlas.ok());
                EXPECT_EQ(atlas.error().code(), OskaSpriteAtlasError::Code::sheetUnavailable);
            }
        }
    }
    EXPECT_EQ(OskaSpriteAtlasError(OskaSpriteAtlasError::Code::sheetUnavailable).description(),
              "The operation couldn\u2019t be completed. (KORVELTessary.OskaSpriteAtlasError error 0.)");
}

}  // namespace korvel
