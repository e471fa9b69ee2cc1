/*
 * Stores a tree of named arrays and child modules and addresses it by dotted paths. Reading
 * flattens the tree recursively into a map from path to array, while lookup walks a path down from
 * a module one step at a time. Updating combines the two: it checks the given values against the
 * flattened map, then finds the owner of each accepted key and sets the value there. Replacing a
 * child resolves the parent the same way and swaps the pointer in its slot. Since dots separate
 * the steps, registration refuses keys that contain one.
 */
#include "KORVELArray/Module.h"

#include <algorithm>
#include <optional>

#include "KORVELArray/ArrayError.h"

namespace korvel::mx {

// The shapes are passed for a shape mismatch and stay empty for the other kinds.
ModuleUpdateError::ModuleUpdateError(Kind kind, std::string key, Shape expected, Shape given)
    : kind_(kind), key_(std::move(key)), expected_(std::move(expected)), given_(std::move(given)) {}

std::string ModuleUpdateError::description() const {
    switch (kind_) {
    case Kind::missingKey: return "The parameter update has no value for \"" + key_ + "\".";
    case Kind::unusedKey: return "The parameter update has a value for \"" + key_ + "\", which the module does not have.";
    case Kind::shapeMismatch:
        return "The parameter \"" + key_ + "\" has shape " + shapeText(expected_) + " but the update gives shape " +
               shapeText(given_) + ".";
    }
    return "The parameter update does not fit the module.";
}

// Depth-first walk in which the prefix already ends in a dot, or is empty at the root. From the
// root, member 2 of a list "layers" gets the prefix "layers.2.", so its parameter "weight" is
// stored as "layers.2.weight".
void Module::collect(const std::string& prefix, ParameterMap& into, bool trainableOnly) const {
    for (const auto& [key, value] : parameters_) {
        // frozen_ holds this module's own keys, so the test uses the key without the prefix.
        if (trainableOnly && frozen_.count(key) != 0) continue;
        into.emplace(prefix + key, value);
    }
    for (const auto& slot : children_) {
        for (std::size_t i = 0; i < slot.modules.size(); ++i) {
            std::string childPrefix = prefix;
            childPrefix.append(slot.key);
            if (slot.isList) childPrefix.append(".").append(std::to_string(i));
            childPrefix.append(".");
            slot.modules[i]->collect(childPrefix, into, trainableOnly);
        }
    }
}

// The map sorts keys as text, not in registration order: "layers.10.weight" comes before
// "layers.2.weight".
ParameterMap Module::parameters() const {
    ParameterMap map;
    collect("", map, false);
    return map;
}

ParameterMap Module::trainable_parameters() const {
    ParameterMap map;
    collect("", map, true);
    return map;
}

std::vector<std::pair<std::string, std::shared_ptr<Module>>> Module::children() const {
    std::vector<std::pair<std::string, std::shared_ptr<Module>>> list;
    for (const auto& slot : children_) {
        for (std::size_t i = 0; i < slot.modules.size(); ++i) {
            std::string key = slot.key;
            if (slot.isList) key.append(".").append(std::to_string(i));
            list.emplace_back(std::move(key), slot.modules[i]);
        }
    }
    return list;
}

bool Module::hasParameter(const std::string& key) const {
    return std::any_of(parameters_.begin(), parameters_.end(), [&](const auto& entry) { return entry.first == key; });
}

// The reference points into parameters_. Setting the parameter changes the value behind it, and
// registering a new parameter may move the storage and leave it dangling.
const Array& Module::parameter(const std::string& key) const {
    for (const auto& [name, value] : parameters_) {
        if (name == key) return value;
    }
    throw ArrayError("The module has no parameter \"" + key + "\".");
}

// For "layers.2.mlp" the first round consumes "layers" and, because that slot is a list, also "2";
// the second consumes "mlp". An empty path skips the loop and gives nullptr, not this module.
std::shared_ptr<Module> Module::module(const std::string& path) const {
    // Walk the path: each step is a child key, or a list key followed by an index.
    const Module* current = this;
    std::shared_ptr<Module> found;
    std::size_t position = 0;
    while (position < path.size()) {
        const std::size_t dot = path.find('.', position);
        const std::string step = path.substr(position, dot == std::string::npos ? std::string::npos : dot - position);
        position = dot == std::string::npos ? path.size() : dot + 1;
        const Slot* slot = nullptr;
        for (const auto& candidate : current->children_) {
            if (candidate.key == step) slot = &candidate;
        }
        if (slot == nullptr) return nullptr;
        if (slot->isList) {
            const std::size_t next = path.find('.', position);
            const std::string indexText = path.substr(position, next == std::string::npos ? std::string::npos : next - position);
            position = next == std::string::npos ? path.size() : next + 1;
            // The text is empty when the path stops at the list key, so a list itself is not a
            // module. Digits alone, at most nine of them, keep stoul from throwing and the index
            // below one billion.
            if (indexText.empty() || indexText.find_first_not_of("0123456789") != std::string::npos || indexText.size() > 9) return nullptr;
            const auto index = static_cast<std::size_t>(std::stoul(indexText));
            if (index >= slot->modules.size()) return nullptr;
            found = slot->modules[index];
        } else {
            // A slot that is not a list holds exactly one module, as registerChild creates it.
            found = slot->modules.front();
        }
        current = found.get();
    }
    return found;
}

// The checks run against a snapshot of the tree before the first write, so a failed check leaves
// the parameters untouched.
void Module::update(const ParameterMap& values, UpdateVerification verification) {
    const ParameterMap current = parameters();
    if (verification.contains(UpdateCheck::allModelKeysSet)) {
        for (const auto& [key, value] : current) {
            if (values.count(key) == 0) throw ModuleUpdateError(ModuleUpdateError::Kind::missingKey, key);
        }
    }
    if (verification.contains(UpdateCheck::noUnusedKeys)) {
        for (const auto& [key, value] : values) {
            if (current.count(key) == 0) throw ModuleUpdateError(ModuleUpdateError::Kind::unusedKey, key);
        }
    }
    if (verification.contains(UpdateCheck::shapeMismatch)) {
        for (const auto& [key, value] : values) {
            const auto existing = current.find(key);
            // Without the unused-key check, a key the tree lacks can get here; it has no shape to
            // compare with.
            if (existing != current.end() && existing->second.shape() != value.shape()) {
                throw ModuleUpdateError(ModuleUpdateError::Kind::shapeMismatch, key, existing->second.shape(), value.shape());
            }
        }
    }
    for (const auto& [key, value] : values) {
        if (current.count(key) == 0) continue;
        // Parameter keys contain no dot, so the last dot splits owner from parameter:
        // "layers.0.weight" gives the module "layers.0" and the key "weight". A key without a dot
        // belongs to this module.
        const std::size_t dot = key.rfind('.');
        Module* owner = this;
        std::shared_ptr<Module> holder;
        if (dot != std::string::npos) {
            holder = module(key.substr(0, dot));
            owner = holder.get();
        }
        owner->setParameter(dot == std::string::npos ? key : key.substr(dot + 1), value);
    }
}

// All paths are looked up before the first replacement, so an unknown path throws while the tree
// is still unchanged.
void Module::replaceChildren(const std::map<std::string, std::shared_ptr<Module>>& replacements, UpdateVerification verification) {
    std::vector<std::pair<std::string, std::shared_ptr<Module>>> found;
    for (const auto& [path, replacement] : replacements) {
        if (module(path) != nullptr) {
            found.emplace_back(path, replacement);
        } else if (verification.contains(UpdateCheck::noUnusedKeys)) {
            throw ModuleUpdateError(ModuleUpdateError::Kind::unusedKey, path);
        }
    }
    // Paths come in map order, so a parent is replaced before its descendants, and a longer path
    // is then resolved inside the new parent.
    for (auto& [path, replacement] : found) replaceChild(path, std::move(replacement));
}

// Each child is listed before the recursion into it. A module registered in two places appears
// under both paths.
std::vector<std::pair<std::string, std::shared_ptr<Module>>> Module::namedModules() const {
    std::vector<std::pair<std::string, std::shared_ptr<Module>>> list;
    for (const auto& [key, child] : children()) {
        list.emplace_back(key, child);
        for (auto& [path, descendant] : child->namedModules()) list.emplace_back(key + "." + path, std::move(descendant));
    }
    return list;
}

void Module::replaceChild(const std::string& path, std::shared_ptr<Module> replacement) {
    const std::size_t dot = path.rfind('.');
    // The last step is either a child key, or a list index whose key is the step before it.
    std::string parentPath = dot == std::string::npos ? "" : path.substr(0, dot);
    const std::string last = dot == std::string::npos ? path : path.substr(dot + 1);
    // Moves the replacement out only when a slot matches, so a failed first attempt leaves it
    // intact for the second. Without an index, position 0 is the single module of a plain slot.
    auto replaceIn = [&](Module& parent, const std::string& key, std::optional<std::size_t> index) {
        for (auto& slot : parent.children_) {
            if (slot.key != key) continue;
            if (slot.isList != index.has_value()) break;
            const std::size_t position = index.value_or(0);
            if (position >= slot.modules.size()) break;
            slot.modules[position] = std::move(replacement);
            return true;
        }
        return false;
    };
    auto parentOf = [&](const std::string& parentKey) -> Module* {
        // An empty path means this module here, whereas module("") would return nullptr.
        if (parentKey.empty()) return this;
        return module(parentKey).get();
    };
    bool replaced = false;
    // A numeric last step is tried as a list index first: "layers.2" gives list key "layers",
    // index 2 and an empty grandparent, so the slot is sought in this module. The nine-digit bound
    // matches the one in module().
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string::npos && !parentPath.empty() && last.size() <= 9) {
        const std::size_t listDot = parentPath.rfind('.');
        const std::string listKey = listDot == std::string::npos ? parentPath : parentPath.substr(listDot + 1);
        const std::string grandParent = listDot == std::string::npos ? "" : parentPath.substr(0, listDot);
        if (Module* parent = parentOf(grandParent)) replaced = replaceIn(*parent, listKey, static_cast<std::size_t>(std::stoul(last)));
    }
    // Reached for names such as "mlp" in "layers.2.mlp", and for numeric steps that matched no
    // list, since a plain child may have a numeric key.
    if (!replaced) {
        if (Module* parent = parentOf(parentPath)) replaced = replaceIn(*parent, last, std::nullopt);
    }
    if (!replaced) throwMissingChild(path);
}

// Records the keys registered so far; a parameter added afterwards is not frozen until the next
// call.
void Module::freeze() {
    for (const auto& [key, value] : parameters_) frozen_.insert(key);
    for (auto& slot : children_) {
        for (auto& child : slot.modules) child->freeze();
    }
}

void Module::unfreeze() {
    frozen_.clear();
    for (auto& slot : children_) {
        for (auto& child : slot.modules) child->unfreeze();
    }
}

// frozen_ is kept per module, so a dotted key is looked up in its owner. A path that leads to no
// module gives false.
bool Module::isFrozen(const std::string& key) const {
    const std::size_t dot = key.rfind('.');
    if (dot == std::string::npos) return frozen_.count(key) != 0;
    const auto owner = module(key.substr(0, dot));
    return owner != nullptr && owner->frozen_.count(key.substr(dot + 1)) != 0;
}

// Sums over paths, so a module registered under two paths is counted twice.
std::uint64_t Module::parameterBytes() const {
    std::uint64_t total = 0;
    for (const auto& [key, value] : parameters()) total += value.nbytes();
    return total;
}

std::uint64_t Module::parameterCount() const {
    std::uint64_t total = 0;
    for (const auto& [key, value] : parameters()) total += static_cast<std::uint64_t>(value.size());
    return total;
}

// Registering an existing key replaces the value in place, which keeps its position and its frozen
// state.
void Module::registerParameter(const std::string& key, Array value) {
    if (key.empty() || key.find('.') != std::string::npos) throw ArrayError("A parameter key cannot be empty or contain a dot.");
    for (auto& [name, existing] : parameters_) {
        if (name == key) {
            existing = std::move(value);
            return;
        }
    }
    parameters_.emplace_back(key, std::move(value));
}

// Unlike registerParameter, this refuses unknown keys, so an update cannot add a parameter.
void Module::setParameter(const std::string& key, Array value) {
    for (auto& [name, existing] : parameters_) {
        if (name == key) {
            existing = std::move(value);
            return;
        }
    }
    throw ArrayError("The module has no parameter \"" + key + "\".");
}

void Module::registerChild(const std::string& key, std::shared_ptr<Module> child) {
    if (!child) throw ArrayError("A child module cannot be null.");
    if (key.empty() || key.find('.') != std::string::npos) throw ArrayError("A child key cannot be empty or contain a dot.");
    children_.push_back(Slot{key, {std::move(child)}, false});
}

// The whole list is checked before the slot is added, so a null member leaves the module
// unchanged. An empty list is accepted and contributes no parameters.
void Module::registerChildren(const std::string& key, std::vector<std::shared_ptr<Module>> children) {
    if (key.empty() || key.find('.') != std::string::npos) throw ArrayError("A child key cannot be empty or contain a dot.");
    for (const auto& child : children) {
        if (!child) throw ArrayError("A child module cannot be null.");
    }
    children_.push_back(Slot{key, std::move(children), true});
}

// childAs also ends here when the child exists but has another type than the one asked for.
void Module::throwMissingChild(const std::string& key) { throw ArrayError("The module has no child \"" + key + "\"."); }

}  // namespace korvel::mx
