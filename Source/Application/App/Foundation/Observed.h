#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Foundation/ObservationRegistrar.h"

namespace korvel {

// Whether a write of an equal value is skipped silently (`equalityGated`) or always heard.
enum class ObservedWrites { equalityGated, alwaysNotify };

// One observable property of the workspace model, named for its registrar.
//
// - `operator()` reads it and records the read.
// - `set` stores a new value. With `equalityGated` an equal value is stored without a word;
//   otherwise observers hear before and after the write.
// - `modify` changes the value in place (a map entry, one turn of one Session) and is heard once
//   around the whole change, whatever it did; it never copies the value.
// - An after-write hook, when installed, runs after every `set` and `modify`, heard or not.
// - `writeCount` counts the `set`s and `modify`s begun, heard or not: a reader that noted it can
//   tell whether anything was written since, even from within a write.
//
// Every member asserts that it runs on the registrar's executor.
template <class T, ObservedWrites writes = ObservedWrites::equalityGated>
class Observed final {
public:
    Observed(ObservationRegistrar& registrar, std::string_view name, T initial = T{})
        : registrar_(registrar), name_(name), value_(std::move(initial)) {}
    Observed(const Observed&) = delete;
    Observed& operator=(const Observed&) = delete;

    const T& operator()() const {
        registrar_.access(name_);
        return value_;
    }

    void set(T value) {
        registrar_.assertOnExecutor();
        ++writes_;
        if constexpr (writes == ObservedWrites::equalityGated) {
            if (value_ == value) {
                value_ = std::move(value);
                runAfterWrite();
                return;
            }
        }
        registrar_.willSet(name_);
        value_ = std::move(value);
        registrar_.didSet(name_);
        runAfterWrite();
    }

    // `change(T&)` edits the value; its result is returned.
    template <class F>
    decltype(auto) modify(F&& change) {
        registrar_.assertOnExecutor();
        ++writes_;
        registrar_.willSet(name_);
        struct After {
            Observed& self;
            ~After() {
                self.registrar_.didSet(self.name_);
                self.runAfterWrite();
            }
        } after{*this};
        return std::forward<F>(change)(value_);
    }

    // Installed once, by the model's constructor.
    void setAfterWrite(std::function<void()> hook) { afterWrite_ = std::move(hook); }

    std::string_view name() const { return name_; }
    std::uint64_t writeCount() const { return writes_; }

private:
    void runAfterWrite() {
        if (afterWrite_) afterWrite_();
    }

    ObservationRegistrar& registrar_;
    std::string_view name_;
    T value_;
    std::uint64_t writes_ = 0;
    std::function<void()> afterWrite_;
};

}  // namespace korvel
