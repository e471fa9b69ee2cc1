#pragma once

namespace korvel {

// The sidebar's order of Session rows: the later `updatedAt` first; equal times ascending by the
// upper-case text of `id`. UUIDs compare by their bytes, which is the order of that text: its hex
// digits sort as their values and its hyphens sit at the same places in every string.
template <class Row>
bool precedesInSidebar(const Row& a, const Row& b) {
    if (a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
    return a.id < b.id;
}

}  // namespace korvel
