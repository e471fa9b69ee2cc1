/*
 * Keeps a recurrent layer's arrays in slots and tracks, per slot, whether the buffer is still
 * private to the cache. Every path that hands an array out or takes one in clears that flag, and
 * exclusiveSlot alone sets it, after making a fresh buffer if needed. A layer can therefore write
 * in place step after step, and pays for one copy after each outside read.
 */
#include "KORVELModels/ArraysCache.h"

#include "KORVELArray/Creation.h"
#include "KORVELArray/Elementwise.h"
#include "KORVELArray/Movement.h"
#include "KORVELModels/ModelError.h"

namespace korvel::models {

ArraysCache::ArraysCache(int slots, mx::Array leftPadding) : leftPadding_(std::move(leftPadding)) {
    if (slots < 1) throw ModelError("An array cache needs at least one slot.");
    if (leftPadding_.valid() && (leftPadding_.ndim() != 1 || !mx::isInteger(leftPadding_.dtype()))) {
        throw ModelError("An array cache's left padding is one integer per batch row.");
    }
    slots_.resize(static_cast<std::size_t>(slots));
    exclusive_.assign(slots_.size(), false);
}

const mx::Array& ArraysCache::operator[](int slot) const {
    if (slot < 0 || slot >= slotCount()) {
        throw ModelError("An array cache of " + std::to_string(slotCount()) + " slots has no slot " + std::to_string(slot) + ".");
    }
    // The caller may keep a copy that shares this buffer, so even a const read ends exclusivity;
    // the flags are mutable for that reason.
    exclusive_[static_cast<std::size_t>(slot)] = false;
    return slots_[static_cast<std::size_t>(slot)];
}

// Goes through operator[] for its range check and to clear the flag, since the caller may still
// hold the incoming array.
void ArraysCache::set(int slot, mx::Array value) {
    (void)(*this)[slot];
    slots_[static_cast<std::size_t>(slot)] = std::move(value);
}

mx::Array& ArraysCache::exclusiveSlot(int slot, const mx::Shape& shape) {
    const auto index = static_cast<std::size_t>(slot);
    // Taken before operator[] below, which clears the flag. The range test comes first so that a
    // bad slot never indexes the vector.
    const bool wasExclusive = slot >= 0 && slot < slotCount() && exclusive_[index];
    (void)(*this)[slot];  // the range check
    mx::Array& held = slots_[index];
    if (held.valid() && held.shape() != shape) {
        throw ModelError("Slot " + std::to_string(slot) + " of an array cache holds " + mx::shapeText(held.shape()) + ", not " +
                         mx::shapeText(shape) + ".");
    }
    if (!held.valid()) {
        held = mx::zeros(shape, mx::float32);
    } else if (!wasExclusive) {
        // Both branches are meant to leave a new float32 buffer, so arrays handed out earlier keep
        // their values.
        held = held.dtype() == mx::float32 ? mx::copy(held) : mx::astype(held, mx::float32);
    }
    exclusive_[index] = true;
    return held;
}

void ArraysCache::advance(std::int64_t n) {
    if (n < 0) throw ModelError("An array cache cannot go back.");
    offset_ += n;
    // Clamped at zero once a row's padding is used up: padding [3, 0] becomes [1, 0] after
    // advancing by 2, then [0, 0] after 2 more.
    if (leftPadding_.valid()) leftPadding_ = mx::maximum(mx::subtract(leftPadding_, n), 0);
}

std::pair<mx::Array, mx::Array> ArraysCache::update(const mx::Array&, const mx::Array&) {
    throw ModelError("An array cache holds no keys and values.");
}

void ArraysCache::shareAll() const { exclusive_.assign(slots_.size(), false); }

// Flags are cleared before the arrays leave, so the next exclusiveSlot call copies and the
// returned state stays as it was.
std::vector<mx::Array> ArraysCache::state() const {
    shareAll();
    for (const mx::Array& slot : slots_) {
        if (slot.valid()) return slots_;
    }
    return {};
}

void ArraysCache::setState(std::vector<mx::Array> state) {
    if (state.size() > slots_.size()) {
        throw ModelError("An array cache of " + std::to_string(slotCount()) + " slots cannot take " + std::to_string(state.size()) +
                         " arrays.");
    }
    // Growing the list adds null arrays, which empties the slots that were not supplied. The
    // offset and left padding are not touched.
    state.resize(slots_.size());
    slots_ = std::move(state);
    shareAll();
}

std::vector<std::string> ArraysCache::metaState() const { return {std::to_string(slotCount())}; }

void ArraysCache::setMetaState(const std::vector<std::string>& metaState) {
    if (metaState != this->metaState()) {
        throw ModelError("An array cache of " + std::to_string(slotCount()) + " slots cannot take another meta state.");
    }
}

mx::fast::AttentionMask ArraysCache::makeMask(std::int64_t n, std::optional<std::int64_t>) const {
    if (!leftPadding_.valid()) return {};
    // Shapes [1, n] and [B, 1] broadcast to [B, n]. With n = 4 and padding [2, 0], the first row
    // is false, false, true, true and the second is all true. The window size plays no part.
    const mx::Array positions = mx::reshape(mx::arange(0, n, 1, mx::int64), {1, n});
    const mx::Array padding = mx::reshape(mx::astype(leftPadding_, mx::int64), {leftPadding_.shape(0), 1});
    return {false, mx::greater_equal(positions, padding)};
}

void ArraysCache::copyContentsTo(ArraysCache& other) const {
    // Both sides share the arrays now, so each copies a slot before it writes into it.
    shareAll();
    other.slots_ = slots_;
    other.shareAll();
    other.leftPadding_ = leftPadding_;
    other.offset_ = offset_;
}

std::shared_ptr<KVCache> ArraysCache::copy() const {
    auto copied = std::make_shared<ArraysCache>(slotCount());
    copyContentsTo(*copied);
    return copied;
}

// Overrides the base copy so that the duplicate is still a MambaCache and keeps its named
// accessors.
std::shared_ptr<KVCache> MambaCache::copy() const {
    auto copied = std::make_shared<MambaCache>();
    copyContentsTo(*copied);
    return copied;
}

}  // namespace korvel::models
