/*
 * Builds one generator on first use, thread-safely, and hands every caller that same instance.
 */
#include "KORVELModelAdapters/KORVELGemma4MessageGenerator.h"

namespace korvel {

std::shared_ptr<const KORVELGemma4MessageGenerator> KORVELGemma4MessageGenerator::shared() {
    static const auto generator = std::make_shared<const KORVELGemma4MessageGenerator>();
    return generator;
}

}  // namespace korvel
