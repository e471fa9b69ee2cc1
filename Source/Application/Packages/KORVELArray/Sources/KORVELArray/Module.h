#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KORVELArray/Array.h"
#include "KORVELPlatform/Error.h"

namespace korvel::mx {

// Parameters by dotted key path: "layers.0.self_attn.q_proj.weight". A child in a list is
// addressed by its decimal index.
using ParameterMap = std::map<std::string, Array>;

// One check of a verified update.
enum class UpdateCheck : std::uint8_t {
    allModelKeysSet = 1,  // every parameter of the module is given
    noUnusedKeys = 2,     // every given key names a parameter (for `replaceChildren`: a child)
    shapeMismatch = 4,    // every given value has its parameter's shape
};

// The checks an update runs: a set of `UpdateCheck`s. `none` sets the keys the module has and
// ignores the rest; `all` is what loading a checkpoint asks for. Models that extend `update` may
// look at the set (a step that only makes sense once every key was set, for example).
class UpdateVerification {
public:
    constexpr UpdateVerification() = default;
    constexpr UpdateVerification(UpdateCheck check) : bits_(static_cast<std::uint8_t>(check)) {}  // NOLINT: a set of one
    constexpr UpdateVerification(std::initializer_list<UpdateCheck> checks) {
        for (const UpdateCheck check : checks) bits_ = static_cast<std::uint8_t>(bits_ | static_cast<std::uint8_t>(check));
    }

    static const UpdateVerification none;
    static const UpdateVerification all;

    constexpr bool contains(UpdateCheck check) const { return (bits_ & static_cast<std::uint8_t>(check)) != 0; }
    constexpr bool isEmpty() const { return bits_ == 0; }
    constexpr UpdateVerification operator|(UpdateVerification other) const {
        UpdateVerification result;
        result.bits_ = static_cast<std::uint8_t>(bits_ | other.bits_);
        return result;
    }
    constexpr bool operator==(const UpdateVerification&) const = default;

private:
    std::uint8_t bits_ = 0;
};

inline constexpr UpdateVerification UpdateVerification::none{};
inline constexpr UpdateVerification UpdateVerification::all{UpdateCheck::allModelKeysSet, UpdateCheck::noUnusedKeys,
                                                            UpdateCheck::shapeMismatch};

// A verified update that did not fit the module. Nothing was changed.
class ModuleUpdateError final : public Error {
public:
    enum class Kind { missingKey, unusedKey, shapeMismatch };

    ModuleUpdateError(Kind kind, std::string key, Shape expected = {}, Shape given = {});
    std::string description() const override;

    Kind kind() const { return kind_; }
    const std::string& key() const { return key_; }

private:
    Kind kind_;
    std::string key_;
    Shape expected_;
    Shape given_;
};

// A node of a neural-network module tree: named parameters (arrays) and named child modules or
// lists of them, in registration order. Subclasses register their parameters and children in
// their constructor and read them back by key when they compute, so that `update` and
// `replaceChild` reach them. Not thread-safe: one owner changes a module; several threads may
// compute with it while nobody changes it.
class Module {
public:
    Module() = default;
    virtual ~Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Every parameter of this module and its descendants by dotted key.
    ParameterMap parameters() const;
    // The parameters that are not frozen.
    ParameterMap trainable_parameters() const;
    // Direct children by key (list members as "key.index"), in registration order.
    std::vector<std::pair<std::string, std::shared_ptr<Module>>> children() const;

    bool hasParameter(const std::string& key) const;
    // This module's own parameter; throws ArrayError when absent.
    const Array& parameter(const std::string& key) const;
    // The descendant at a dotted path ("layers.2.mlp"), or nullptr.
    std::shared_ptr<Module> module(const std::string& path) const;

    // Replaces parameters by dotted key, running the checks in `verification` first: with
    // `allModelKeysSet` every parameter of the tree must be given, with `noUnusedKeys` every
    // given key must name one, with `shapeMismatch` each given value must have its parameter's
    // shape. The first failure, in that order of checks and in key order within one, throws
    // ModuleUpdateError naming its key, and nothing changes. Without `noUnusedKeys` keys the
    // tree lacks are ignored. The dtype may differ (a bfloat16 checkpoint fills float32
    // placeholders). Virtual so that a model can do more once its parameters are in; an
    // override calls this one first.
    virtual void update(const ParameterMap& values, UpdateVerification verification = UpdateVerification::all);

    // Replaces the child at a dotted path (a quantised layer in place of a plain one). Throws
    // ArrayError when no child is there.
    void replaceChild(const std::string& path, std::shared_ptr<Module> replacement);
    // Replaces several children by dotted path. With `UpdateCheck::noUnusedKeys` every path must
    // name a child, else ModuleUpdateError (`unusedKey`) names the first that does not and
    // nothing changes; without it such paths are skipped.
    void replaceChildren(const std::map<std::string, std::shared_ptr<Module>>& replacements,
                         UpdateVerification verification = UpdateCheck::noUnusedKeys);

    // Frozen parameters stay out of `trainable_parameters`. Both act on the whole subtree.
    void freeze();
    void unfreeze();
    bool isFrozen(const std::string& key) const;

    // Every descendant module with its dotted path, parents before their children, in
    // registration order.
    std::vector<std::pair<std::string, std::shared_ptr<Module>>> namedModules() const;

    // Bytes and elements of all parameters in the tree.
    std::uint64_t parameterBytes() const;
    std::uint64_t parameterCount() const;

protected:
    void registerParameter(const std::string& key, Array value);
    void registerChild(const std::string& key, std::shared_ptr<Module> child);
    void registerChildren(const std::string& key, std::vector<std::shared_ptr<Module>> children);
    // Changes an own parameter (for layers that precompute from their weights).
    void setParameter(const std::string& key, Array value);

    template <class M>
    M& childAs(const std::string& key) const {
        auto found = module(key);
        auto* typed = dynamic_cast<M*>(found.get());
        if (typed == nullptr) throwMissingChild(key);
        return *typed;
    }

private:
    struct Slot {
        std::string key;
        std::vector<std::shared_ptr<Module>> modules;
        bool isList = false;
    };

    void collect(const std::string& prefix, ParameterMap& into, bool trainableOnly) const;
    [[noreturn]] static void throwMissingChild(const std::string& key);

    std::vector<std::pair<std::string, Array>> parameters_;
    std::vector<Slot> children_;
    std::set<std::string> frozen_;
};

}  // namespace korvel::mx
