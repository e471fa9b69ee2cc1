/*
 * Stores either a value or an error in one variant, where index 0 means success and index 1 means
 * failure. Going by index and not by type keeps the two apart even when T and E are the same type.
 * Callers test `ok()` before using an accessor, since each one asserts the matching state.
 */
#pragma once

#include <cassert>
#include <utility>
#include <variant>

namespace korvel {

// The outcome of an operation that returns its failure instead of throwing it.
template <class T, class E>
class Result {
public:
    static Result success(T value) { return Result(std::in_place_index<0>, std::move(value)); }
    static Result failure(E error) { return Result(std::in_place_index<1>, std::move(error)); }

    bool ok() const { return storage_.index() == 0; }
    explicit operator bool() const { return ok(); }

    const T& value() const& { assert(ok()); return std::get<0>(storage_); }
    T& value() & { assert(ok()); return std::get<0>(storage_); }
    // Chosen for an expiring Result, so the value can be moved out instead of copied.
    T&& value() && { assert(ok()); return std::get<0>(std::move(storage_)); }
    const E& error() const { assert(!ok()); return std::get<1>(storage_); }

    const T* operator->() const { return &value(); }
    const T& operator*() const { return value(); }

private:
    template <std::size_t I, class V>
    Result(std::in_place_index_t<I> index, V&& value) : storage_(index, std::forward<V>(value)) {}
    std::variant<T, E> storage_;
};

}  // namespace korvel
