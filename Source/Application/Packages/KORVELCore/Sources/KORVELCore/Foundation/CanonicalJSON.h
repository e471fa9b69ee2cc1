#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "KORVELCore/Foundation/JSONReader.h"

namespace korvel {

// One canonical text per JSON value, where records are compared or fingerprinted as JSON: no
// whitespace, object keys in ascending code-point order at every depth, the solidus unescaped,
// control characters escaped, integral numbers up to 2^53 in magnitude as plain integers and
// other numbers in their shortest form that reads back to the same double. Iterative, so nesting
// depth cannot overflow the stack. Throws EncodingError for a non-finite number.
std::string canonicalJSONText(const JSON& value);

// The pieces, for writers of other value trees.
// Appends `text` as a JSON string literal; invalid UTF-8 sequences are written as U+FFFD.
void appendJSONString(std::string& out, std::string_view text);
// Appends a finite number as above; throws EncodingError for infinity or NaN.
void appendJSONNumber(std::string& out, double value);

// Writes any JSON-like tree compactly without recursion. `objectOf(v)` gives a pointer to the
// value's ordered map of members (or nullptr), `arrayOf(v)` its vector of elements (or nullptr),
// and `writeScalar(out, v)` writes every other value. Members are written in map order.
template <class Value, class ObjectOf, class ArrayOf, class WriteScalar>
void writeCompactJSON(std::string& out, const Value& root, ObjectOf objectOf, ArrayOf arrayOf, WriteScalar writeScalar) {
    using Members = std::remove_cvref_t<decltype(*objectOf(root))>;
    struct Frame {
        const Members* members;
        typename Members::const_iterator member;
        const std::remove_cvref_t<decltype(*arrayOf(root))>* elements;
        std::size_t index;
        bool first;
    };
    std::vector<Frame> stack;
    auto begin = [&](const Value& value) {
        if (const auto* members = objectOf(value)) {
            out.push_back('{');
            stack.push_back({members, members->begin(), nullptr, 0, true});
        } else if (const auto* elements = arrayOf(value)) {
            out.push_back('[');
            stack.push_back({nullptr, {}, elements, 0, true});
        } else {
            writeScalar(out, value);
        }
    };
    begin(root);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const bool done = frame.members ? frame.member == frame.members->end() : frame.index == frame.elements->size();
        if (done) {
            out.push_back(frame.members ? '}' : ']');
            stack.pop_back();
            continue;
        }
        if (!frame.first) out.push_back(',');
        frame.first = false;
        if (frame.members) {
            const auto member = frame.member++;
            appendJSONString(out, member->first);
            out.push_back(':');
            begin(member->second);  // may invalidate `frame`
        } else {
            begin((*frame.elements)[frame.index++]);
        }
    }
}

}  // namespace korvel
