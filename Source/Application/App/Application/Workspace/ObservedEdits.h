#pragma once

#include <utility>

#include "Foundation/Observed.h"

namespace korvel {

// Edits of one element of an observed set or map that are heard only when they change it: an
// insert of a present member, an erase of an absent one or an assignment of the value an entry
// already holds notifies nobody.

template <class Set, ObservedWrites W, class Key>
void insertMember(Observed<Set, W>& set, const Key& key) {
    if (!set().contains(key)) set.modify([&](Set& value) { value.insert(key); });
}

template <class Container, ObservedWrites W, class Key>
void eraseMember(Observed<Container, W>& container, const Key& key) {
    if (container().contains(key)) container.modify([&](Container& value) { value.erase(key); });
}

template <class Map, ObservedWrites W, class Key, class Value>
void assignEntry(Observed<Map, W>& map, const Key& key, Value&& entry) {
    const auto found = map().find(key);
    if (found != map().end() && found->second == entry) return;
    map.modify([&](Map& value) { value.insert_or_assign(key, std::forward<Value>(entry)); });
}

}  // namespace korvel
