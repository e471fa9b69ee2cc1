/*
 * Keeps one optional shortcut per target in memory and mirrors it to the user defaults.
 * Construction loads the fields through `read`, running the two one-time moves on the general
 * field. After that, `set` turns an invalid shortcut into none, changes the field, then writes the
 * target's key pair. `field` and `keys` translate a target into its member and its key names, so
 * `read` and `set` meet on the same keys. A change heard on the registrar is passed on to
 * `changes_`.
 */
#include "Companion/CompanionShortcutStore.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/StandardUserDefaults.h"
#include "KORVELCore/Foundation/JSONReader.h"
#include "KORVELPlatform/Error.h"
#include "KORVELPlatform/Logger.h"

namespace korvel {

namespace {

constexpr std::string_view directKeyPrefix = "korvel.tessary.companion.shortcut.direct.";

// The old general defaults that the two one-time moves replace.
const CompanionShortcut optionReturn{36, CompanionShortcut::option, "Return"};
const CompanionShortcut optionShiftC{8, CompanionShortcut::option | CompanionShortcut::shift, "C"};

const Logger& logger() {
    static const Logger log("CompanionShortcuts");
    return log;
}

}  // namespace

CompanionShortcutStore::Keys CompanionShortcutStore::keys(const CompanionShortcutTarget& target) {
    if (target.isGeneral()) return {std::string(configuredKey), std::string(valueKey)};
    // A character's raw value is part of its stored key names, so changing that raw value would
    // leave a saved shortcut behind under the old keys, and the target would read as its default.
    const std::string prefix = std::string(directKeyPrefix) + std::string(rawValue(*target.characterValue));
    return {prefix + ".configured", prefix + ".value"};
}

const CompanionShortcut& CompanionShortcutStore::defaultShortcut(const CompanionShortcutTarget& target) {
    if (target.isGeneral()) return CompanionShortcut::controlOptionC;
    switch (*target.characterValue) {
        case KORVELCompanionCharacter::korvel: return CompanionShortcut::controlOption0;
        case KORVELCompanionCharacter::oska: return CompanionShortcut::controlOption1;
        case KORVELCompanionCharacter::tarin: return CompanionShortcut::controlOption2;
    }
    return CompanionShortcut::controlOptionC;
}

// The initializer of `shortcut_` already calls `read`, which needs `defaults_`; this works because
// `defaults_` is declared before the fields. The direct fields start as none and are loaded in the
// body.
CompanionShortcutStore::CompanionShortcutStore(std::shared_ptr<UserDefaults> defaults)
    : defaults_(std::move(defaults)),
      shortcut_(registrar_, "shortcut", read(CompanionShortcutTarget::general())),
      korvelDirectShortcut_(registrar_, "korvelDirectShortcut"),
      tarinDirectShortcut_(registrar_, "tarinDirectShortcut"),
      mireoDirectShortcut_(registrar_, "mireoDirectShortcut") {
    // Only the presence of the flag counts. It is written even when nothing was replaced, so a
    // user who later picks Alt+Return keeps it at the next start. A shortcut that is none equals
    // neither old default and stays none.
    if (!defaults_->rawValue(optionShiftCDefaultMigratedKey)) {
        if (shortcut_() == optionReturn) set(CompanionShortcut::controlOptionC);
        writeFlag(optionShiftCDefaultMigratedKey);
    }
    if (!defaults_->rawValue(controlOptionCDefaultMigratedKey)) {
        if (shortcut_() == optionShiftC) set(CompanionShortcut::controlOptionC);
        writeFlag(controlOptionCDefaultMigratedKey);
    }
    for (const KORVELCompanionCharacter character : {KORVELCompanionCharacter::korvel, KORVELCompanionCharacter::tarin, KORVELCompanionCharacter::oska}) {
        const auto target = CompanionShortcutTarget::character(character);
        // Sets the field directly instead of calling the store's `set`, which would write the
        // configured key and so pin today's default as if the user had chosen it.
        field(target).set(read(target));
    }
    // Subscribed last, so the moves and loads above are not forwarded to `changes_`.
    forwarding_ = registrar_.observe("", [this](std::string_view, ObservationPhase phase) {
        if (phase == ObservationPhase::didChange) changes_.notifyChanged();
    });
}

CompanionShortcutStore::~CompanionShortcutStore() = default;

std::shared_ptr<CompanionShortcutStore> CompanionShortcutStore::shared() {
    static const std::shared_ptr<CompanionShortcutStore> store = std::make_shared<CompanionShortcutStore>(standardUserDefaults());
    return store;
}

std::optional<CompanionShortcut> CompanionShortcutStore::shortcut(const CompanionShortcutTarget& target) const { return field(target)(); }

void CompanionShortcutStore::set(std::optional<CompanionShortcut> shortcut) { set(std::move(shortcut), CompanionShortcutTarget::general()); }

void CompanionShortcutStore::set(std::optional<CompanionShortcut> shortcut, const CompanionShortcutTarget& target) {
    // Done before the field is touched, so memory holds what a later `read` would give, since that
    // rejects an invalid shortcut too.
    if (shortcut && !shortcut->isValid()) shortcut.reset();
    field(target).set(shortcut);
    const Keys names = keys(target);
    // Written for none as well: without this key, a shortcut that was switched off would come back
    // as the default after a restart.
    writeFlag(names.configured);
    std::optional<std::string> encoded;
    if (shortcut) {
        try {
            encoded = toJSON(*shortcut).dump();
        } catch (const std::exception&) {
            // A label that is not UTF-8 has no JSON form: the value key goes, so the target
            // reads as none after a restart, as it would from any value that does not decode.
        }
    }
    try {
        if (encoded) {
            defaults_->setData(names.value, std::vector<std::uint8_t>(encoded->begin(), encoded->end()));
        } else {
            defaults_->remove(names.value);
        }
    } catch (const Error& error) {
        logger().error("A companion shortcut could not be stored: " + error.description());
    }
}

CompanionShortcutStore::Field& CompanionShortcutStore::field(const CompanionShortcutTarget& target) {
    // The const overload holds the one mapping from target to member. Casting the const away is
    // allowed because this overload runs on a non-const store.
    return const_cast<Field&>(std::as_const(*this).field(target));
}

const CompanionShortcutStore::Field& CompanionShortcutStore::field(const CompanionShortcutTarget& target) const {
    if (target.isGeneral()) return shortcut_;
    switch (*target.characterValue) {
        case KORVELCompanionCharacter::korvel: return korvelDirectShortcut_;
        case KORVELCompanionCharacter::tarin: return tarinDirectShortcut_;
        case KORVELCompanionCharacter::oska: return mireoDirectShortcut_;
    }
    return shortcut_;
}

std::optional<CompanionShortcut> CompanionShortcutStore::read(const CompanionShortcutTarget& target) const {
    const Keys names = keys(target);
    // Tests that the key exists, not what it holds, so even a stored `false` would count as
    // configured.
    if (!defaults_->rawValue(names.configured)) return defaultShortcut(target);
    const auto bytes = defaults_->data(names.value);
    // A value of 4096 bytes is still parsed; one of 4097 reads as none. From here on no failure
    // falls back to the default, because the user did configure this target.
    if (!bytes || bytes->size() > maximumValueBytes) return std::nullopt;
    try {
        const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        auto shortcut = decodeJSON<CompanionShortcut>(readJSON(text));
        if (shortcut.isValid()) return shortcut;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Catches the refusal itself, so `set` still goes on to write the value key and the constructor
// still finishes loading.
void CompanionShortcutStore::writeFlag(std::string_view key) {
    try {
        defaults_->setBoolean(key, true);
    } catch (const Error& error) {
        logger().error("A companion shortcut setting could not be stored: " + error.description());
    }
}

}  // namespace korvel
