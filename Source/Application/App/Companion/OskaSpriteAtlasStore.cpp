/*
 * Resolves a character, dress colour and outfit to a loaded sprite sheet, or to the reason there
 * is none. A request goes either to one of four fixed slots, each with its own once-flag, or to a
 * map keyed by dress colour that is confined to one thread. Both paths end in build, which wants a
 * digest and a file path before it loads anything. Whatever build returns is stored, so later
 * requests get the same outcome without touching the disk.
 */
#include "Companion/OskaSpriteAtlasStore.h"

#include <cassert>
#include <utility>

#include "KORVELPlatform/ApplicationResources.h"

namespace korvel {

namespace {

// A name's position here is also its slot in fixed_, so both arrays must keep the same length and
// grow together.
constexpr std::array<std::string_view, 4> fixedNames{"OSKA", "KORVEL", "TARIN", "TARIN-White"};

OskaSpriteAtlas::Outcome refused(OskaSpriteError::Code code) { return OskaSpriteAtlas::Outcome::failure(OskaSpriteError(code)); }

}  // namespace

OskaSpriteAtlasStore::OskaSpriteAtlasStore(ResourceLookup lookup, CompanionSpriteDigests digests, Executor* mainExecutor)
    : lookup_(std::move(lookup)), digests_(std::move(digests)), mainExecutor_(mainExecutor) {}

OskaSpriteAtlas::Outcome OskaSpriteAtlasStore::atlas(KORVELCompanionCharacter character, CompanionDressColour dressColour,
                                                     CompanionTarinOutfit tarinOutfit) {
    switch (character) {
        case KORVELCompanionCharacter::tarin:
            return fixedAtlas(tarinOutfit == CompanionTarinOutfit::white ? "TARIN-White" : "TARIN");
        case KORVELCompanionCharacter::korvel: return fixedAtlas("KORVEL");
        case KORVELCompanionCharacter::oska: break;
    }
    // Blue is a fixed sheet, so it returns before the thread check and never enters the dress map.
    if (dressColour == CompanionDressColour::blue) return fixedAtlas("OSKA");

    assertMainThread();
    if (const auto found = dressVariants_.find(dressColour); found != dressVariants_.end()) return found->second;
    std::optional<std::string> digest;
    // A colour without a digest leaves this empty, and build then refuses it as missingResource
    // without calling the lookup.
    if (const auto found = digests_.dressColours.find(dressColour); found != digests_.dressColours.end()) digest = found->second;
    OskaSpriteAtlas::Outcome outcome = build(digest, resourceName(dressColour), OskaSpriteManifest::bundled());
    dressVariants_.emplace(dressColour, outcome);
    return outcome;
}

OskaSpriteAtlas::Outcome OskaSpriteAtlasStore::fixedAtlas(std::string_view name) {
    for (std::size_t index = 0; index < fixedNames.size(); ++index) {
        if (fixedNames[index] != name) continue;
        Fixed& fixed = fixed_[index];
        // Concurrent callers wait here until the outcome is set, which is why it can be read below
        // without a lock. An exception that build does not catch would leave the flag unset, and
        // the next caller would run the block again.
        std::call_once(fixed.once, [&] {
            std::optional<std::string> digest;
            if (const auto found = digests_.fixedSheets.find(std::string(name)); found != digests_.fixedSheets.end()) {
                digest = found->second;
            }
            // The prefix matches both "TARIN" and "TARIN-White"; the other two names get the
            // standard layout.
            const bool retina = name.starts_with("TARIN");
            fixed.outcome = build(digest, name, retina ? OskaSpriteManifest::tarinRetina() : OskaSpriteManifest::bundled());
        });
        return *fixed.outcome;
    }
    return refused(OskaSpriteError::Code::missingResource);
}

OskaSpriteAtlas::Outcome OskaSpriteAtlasStore::build(const std::optional<std::string>& digest, std::string_view name,
                                                     const OskaSpriteManifest& manifest) const {
    if (!digest) return refused(OskaSpriteError::Code::missingResource);
    const std::optional<std::filesystem::path> path = lookup_(name);
    if (!path) return refused(OskaSpriteError::Code::missingResource);
    try {
        // The layout is checked before the file is read.
        manifest.validate();
        auto atlas = std::make_shared<OskaSpriteAtlas>();
        atlas->image = OskaSpriteAtlas::loadImage(*path, *digest, manifest.width, manifest.height);
        atlas->manifest = manifest;
        return OskaSpriteAtlas::Outcome::success(std::move(atlas));
    } catch (const OskaSpriteError& error) {
        return OskaSpriteAtlas::Outcome::failure(error);
    } catch (const FileError& error) {
        return OskaSpriteAtlas::Outcome::failure(error);
    }
}

void OskaSpriteAtlasStore::assertMainThread() {
    if (mainExecutor_ != nullptr) {
        assert(mainExecutor_->isCurrent() && "the dress variants belong to the main thread");
        return;
    }
    // Only requests that reach the dress map claim the thread; asking for blue or another
    // character does not.
    if (!dressThread_) dressThread_ = std::this_thread::get_id();
    assert(*dressThread_ == std::this_thread::get_id() && "the dress variants belong to the main thread");
}

std::optional<std::filesystem::path> OskaSpriteAtlasStore::bundledResource(std::string_view name) {
    return ApplicationResources::url("Companion/" + std::string(name), "png");
}

OskaSpriteAtlasStore& OskaSpriteAtlasStore::shared() {
    // No destructor runs at exit, so code still running then can keep using the store. No executor
    // is passed, so the first request for a dress variant decides the thread.
    static OskaSpriteAtlasStore* const store = new OskaSpriteAtlasStore(&bundledResource, builtInCompanionSpriteDigests());
    return *store;
}

}  // namespace korvel
