#pragma once

// A map of at most `capacity` entries that forgets the least recently used one when a new key
// would exceed it. Setting and looking up make an entry the most recent; every operation is O(1).
// The recency order is a list that owns its entries, and the index refers into it, so nothing owns
// itself. No lock of its own: its owner serialises access.

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace korvel {

template <class Key, class Value, class Hash = std::hash<Key>, class Equal = std::equal_to<Key>>
class KORVELBoundedLRU {
public:
    // Throws std::invalid_argument for a capacity of zero.
    explicit KORVELBoundedLRU(std::size_t capacity) : capacity_(capacity) {
        if (capacity == 0) throw std::invalid_argument("A bounded LRU needs a capacity of at least one entry.");
    }

    // Inserts or replaces. A new key beyond the capacity evicts the least recently used entry;
    // replacing an existing key evicts nothing.
    void setValue(Value value, const Key& key) {
        if (const auto found = index_.find(key); found != index_.end()) {
            found->second->second = std::move(value);
            order_.splice(order_.end(), order_, found->second);
            return;
        }
        order_.emplace_back(key, std::move(value));
        index_.emplace(key, std::prev(order_.end()));
        if (order_.size() > capacity_) {
            index_.erase(order_.front().first);
            order_.pop_front();
        }
    }

    // The value for `key`, made the most recent; nothing when absent.
    std::optional<Value> value(const Key& key) {
        const auto found = index_.find(key);
        if (found == index_.end()) return std::nullopt;
        order_.splice(order_.end(), order_, found->second);
        return found->second->second;
    }

    bool contains(const Key& key) const { return index_.count(key) != 0; }
    std::size_t count() const { return order_.size(); }
    std::size_t capacity() const { return capacity_; }

private:
    using Order = std::list<std::pair<Key, Value>>;

    std::size_t capacity_;
    Order order_;  // least recently used first
    std::unordered_map<Key, typename Order::iterator, Hash, Equal> index_;
};

}  // namespace korvel
