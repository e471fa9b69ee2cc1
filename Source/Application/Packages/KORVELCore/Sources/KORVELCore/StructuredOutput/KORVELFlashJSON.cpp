/*
 * Holds JSON as a shared, reference-counted tree and converts it to and from text and the JSON
 * library's documents. Reading scans the raw numbers first, then lets the library's reader send
 * events to a builder, which hangs each value on the innermost open container. Objects, arrays and
 * strings live in a node that copies share, while numbers and Booleans sit in the value itself.
 * The range rule is applied where numbers enter by reading and where they leave through json() or
 * toJSON, not in makeNumber. Walks over a tree keep their own list of pending values, so depth
 * costs heap rather than call stack.
 */
#include "KORVELCore/StructuredOutput/KORVELFlashJSON.h"

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <variant>

#include "KORVELCore/Foundation/CanonicalJSON.h"
#include "KORVELCore/StructuredOutput/KORVELFlashError.h"

namespace korvel {

// The alternative held here must agree with the owner's kind_, because the accessors call std::get
// on the strength of kind_ alone. The make functions set both together. Null, numbers and Booleans
// have no node at all.
struct KORVELFlashJSON::Node {
    std::variant<Object, Array, std::string> payload;
};

namespace {
constexpr const char* invalidNumberCode = "invalid_json_number";
constexpr const char* outOfRangeCode = "json_number_outside_supported_range";

[[noreturn]] void throwOutOfRange() { throw KORVELFlashError(outOfRangeCode); }
}  // namespace

bool KORVELFlashJSON::inRange(double number) {
    // Both ends are included: 9007199254740991 passes and 9007199254740992 does not. NaN and the
    // infinities fail.
    return std::isfinite(number) && std::fabs(number) <= maximumExactIntegerMagnitude;
}

KORVELFlashJSON KORVELFlashJSON::makeObject(Object members) {
    KORVELFlashJSON value;
    value.kind_ = Case::object;
    value.node_ = std::make_shared<Node>(Node{std::move(members)});
    return value;
}

KORVELFlashJSON KORVELFlashJSON::makeArray(Array elements) {
    KORVELFlashJSON value;
    value.kind_ = Case::array;
    value.node_ = std::make_shared<Node>(Node{std::move(elements)});
    return value;
}

KORVELFlashJSON KORVELFlashJSON::makeString(std::string text) {
    KORVELFlashJSON value;
    value.kind_ = Case::string;
    value.node_ = std::make_shared<Node>(Node{std::move(text)});
    return value;
}

// Accepts any double without a check. The builder and fromJSON test the range before calling this;
// a value made directly is only caught later, by bounded(), json() or toJSON.
KORVELFlashJSON KORVELFlashJSON::makeNumber(double number) {
    KORVELFlashJSON value;
    value.kind_ = Case::number;
    value.number_ = number;
    return value;
}

KORVELFlashJSON KORVELFlashJSON::makeBool(bool flag) {
    KORVELFlashJSON value;
    value.kind_ = Case::boolean;
    value.bool_ = flag;
    return value;
}

// Destroying a deep tree one level per call frame would overflow the stack; instead the nodes
// this value owns alone are taken apart on an explicit list.
KORVELFlashJSON::~KORVELFlashJSON() {
    // A moved-from value keeps its kind but has lost its node, hence the null test. Strings have
    // no children, and a node with other owners must stay whole, so in both cases the ordinary
    // release of the pointer is enough.
    if (!node_ || kind_ == Case::string || node_.use_count() != 1) return;
    std::vector<std::shared_ptr<Node>> pending;
    pending.push_back(std::move(node_));
    while (!pending.empty()) {
        std::shared_ptr<Node> node = std::move(pending.back());
        pending.pop_back();
        if (node.use_count() != 1) continue;
        auto detach = [&](KORVELFlashJSON& child) {
            // Taking the child's node leaves the child empty, so when its parent node dies at the
            // end of this round the child's own destructor returns at once instead of descending.
            // A child that is shared elsewhere stays in place and merely loses one reference.
            if (child.node_ && child.kind_ != Case::string && child.node_.use_count() == 1) {
                pending.push_back(std::move(child.node_));
            }
        };
        if (auto* members = std::get_if<Object>(&node->payload)) {
            for (auto& member : *members) detach(member.second);
        } else if (auto* elements = std::get_if<Array>(&node->payload)) {
            for (auto& element : *elements) detach(element);
        }
    }
}

const KORVELFlashJSON::Object* KORVELFlashJSON::object() const {
    // The pointer leads into the shared node, so it is good only while some value still holds that
    // node. The same goes for array() and string().
    return kind_ == Case::object ? &std::get<Object>(node_->payload) : nullptr;
}

const KORVELFlashJSON::Array* KORVELFlashJSON::array() const {
    return kind_ == Case::array ? &std::get<Array>(node_->payload) : nullptr;
}

const std::string* KORVELFlashJSON::string() const {
    return kind_ == Case::string ? &std::get<std::string>(node_->payload) : nullptr;
}

std::optional<double> KORVELFlashJSON::number() const {
    if (kind_ != Case::number) return std::nullopt;
    return number_;
}

std::optional<bool> KORVELFlashJSON::boolean() const {
    if (kind_ != Case::boolean) return std::nullopt;
    return bool_;
}

// ---- Reading ------------------------------------------------------------------------------------

namespace {

// The run must be one decimal number: optional sign, digits with at most one point among them,
// then optionally an exponent with an optional sign and at least one digit.
bool isDecimalNumber(std::string_view run) {
    std::size_t at = 0;
    if (at < run.size() && (run[at] == '-' || run[at] == '+')) ++at;
    std::size_t digits = 0, points = 0;
    while (at < run.size() && (std::isdigit(static_cast<unsigned char>(run[at])) || run[at] == '.')) {
        if (run[at] == '.') {
            ++points;
        } else {
            ++digits;
        }
        ++at;
    }
    // Refuses "-" for having no digit and "1.2.3" for having two points. Looser forms such as "01"
    // or "1." pass here and are left to the JSON reader, which reports them as syntax errors.
    if (digits == 0 || points > 1) return false;
    if (at == run.size()) return true;
    if (run[at] != 'e' && run[at] != 'E') return false;
    ++at;
    if (at < run.size() && (run[at] == '-' || run[at] == '+')) ++at;
    const std::size_t exponentStart = at;
    while (at < run.size() && std::isdigit(static_cast<unsigned char>(run[at]))) ++at;
    // Needs at least one exponent digit and nothing after it: "1e+" fails the first test, "1e5.2"
    // the second.
    return at > exponentStart && at == run.size();
}

// Reads the run as a double independently of the process locale.
double readDecimal(std::string_view run) {
    // Created once, on first use, and kept for the life of the process. With the process locale,
    // one that writes a decimal comma would make "1.5" read as 1.
    static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtod_l needs a terminating null, which a view into the middle of a text does not have. An
    // overflowing run such as "1e999" comes back as infinity, which inRange then refuses.
    const std::string copy(run);
    return ::strtod_l(copy.c_str(), nullptr, cLocale);
}

// Signs, points and exponent letters count wherever they stand, so "1-2" is taken as one run and
// refused as a malformed number rather than split into two good ones.
bool isNumberRunByte(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// Checks every number outside strings before the text is read as JSON, so a number that a JSON
// reader would round or refuse in its own way is reported with the engine's codes.
void scanRawNumbers(std::string_view text) {
    // A backslash only shields the byte after it, so in "a\\" the second backslash is the escaped
    // one and the quote still closes the string. Losing track here would make digits inside
    // strings look like numbers.
    bool insideString = false, escaped = false;
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (insideString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                insideString = false;
            }
            ++at;
            continue;
        }
        if (c == '"') {
            insideString = true;
            ++at;
            continue;
        }
        if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
            const std::size_t start = at++;
            while (at < text.size() && isNumberRunByte(text[at])) ++at;
            const std::string_view run = text.substr(start, at - start);
            // The form is checked before the size, since readDecimal ignores trailing bytes it
            // cannot use: "1-2" would otherwise pass as 1.
            if (!isDecimalNumber(run)) throw KORVELFlashError(invalidNumberCode);
            if (!KORVELFlashJSON::inRange(readDecimal(run))) throwOutOfRange();
            continue;  // the byte that ended the run is examined in turn
        }
        ++at;
    }
}

}  // namespace

// Builds a value from the JSON reader's events without an intermediate document.
class KORVELFlashJSONBuilder {
public:
    using Object = KORVELFlashJSON::Object;
    using Array = KORVELFlashJSON::Array;
    using Node = KORVELFlashJSON::Node;

    bool null() { return put(KORVELFlashJSON()); }
    bool boolean(bool value) { return put(KORVELFlashJSON::makeBool(value)); }
    // Compares the integer itself, before rounding to a double can play a part. Returning false
    // from this or any other event stops the reader.
    bool number_integer(std::int64_t value) { return number(static_cast<double>(value), value < -maxExact || value > maxExact); }
    bool number_unsigned(std::uint64_t value) { return number(static_cast<double>(value), value > static_cast<std::uint64_t>(maxExact)); }
    bool number_float(double value, const std::string&) { return number(value, !KORVELFlashJSON::inRange(value)); }
    bool string(std::string& value) { return put(KORVELFlashJSON::makeString(std::move(value))); }
    bool binary(JSON::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(KORVELFlashJSON::makeObject({})); }
    // Kept until the member's value arrives. A nested object overwrites it with its own keys,
    // which does no harm because open() attaches the container under the current key before any
    // inner event comes.
    bool key(std::string& value) {
        pendingKey_ = std::move(value);
        return true;
    }
    // Popping is all that is left to do, as the container was attached to its parent when it
    // opened.
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(KORVELFlashJSON::makeArray({})); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        syntaxError_ = error.what();
        return false;
    }

    // May be called once, since it moves the root out. When an event method stops the reader, no
    // parse_error follows, so the flags are what tell a range fault or a repeated key from bad
    // syntax.
    KORVELFlashJSON finish(bool complete) {
        if (complete) return std::move(root_);
        if (outOfRange_) throwOutOfRange();
        if (duplicateKey_) {
            throw JSONReaderError(JSONReaderError::Kind::duplicateKey, "repeated key \"" + *duplicateKey_ + "\" in one object");
        }
        throw JSONReaderError(JSONReaderError::Kind::syntax, syntaxError_.value_or("the text is not valid JSON"));
    }

private:
    static constexpr std::int64_t maxExact = 9007199254740991;

    bool number(double value, bool outside) {
        if (outside) {
            outOfRange_ = true;
            return false;
        }
        return put(KORVELFlashJSON::makeNumber(value));
    }

    bool open(KORVELFlashJSON container) {
        // The address is taken before the value is moved away. Moving hands over the node without
        // relocating it, so the pointer stays good even when the parent array later reallocates
        // its elements.
        Node* node = container.node_.get();
        if (!put(std::move(container))) return false;
        stack_.push_back(node);
        return true;
    }

    bool put(KORVELFlashJSON value) {
        // With no container open, this is the top-level value. For [1,{"a":2}] the array becomes
        // the root, 1 and the object are appended to it, and 2 goes into the object under "a".
        if (stack_.empty()) {
            root_ = std::move(value);
            return true;
        }
        Node* parent = stack_.back();
        if (auto* elements = std::get_if<Array>(&parent->payload)) {
            elements->push_back(std::move(value));
            return true;
        }
        auto& members = std::get<Object>(parent->payload);
        // The key is copied, not moved, because the error message needs it if the insertion fails.
        if (!members.emplace(pendingKey_, std::move(value)).second) {
            duplicateKey_ = pendingKey_;
            return false;
        }
        return true;
    }

    KORVELFlashJSON root_;
    // Borrowed pointers to the open containers, outermost first. The nodes are owned through
    // root_, which must therefore stay in place until reading ends.
    std::vector<Node*> stack_;
    std::string pendingKey_;
    bool outOfRange_ = false;
    std::optional<std::string> duplicateKey_;
    std::optional<std::string> syntaxError_;
};

KORVELFlashJSON KORVELFlashJSON::parse(std::string_view text) {
    // Must come first: the builder would see only numbers the library had already accepted and
    // converted, and a malformed run would surface as a plain syntax error.
    scanRawNumbers(text);
    KORVELFlashJSONBuilder builder;
    bool complete = false;
    try {
        complete = JSON::sax_parse(text.begin(), text.end(), &builder);
    } catch (const nlohmann::json::exception& error) {
        throw JSONReaderError(JSONReaderError::Kind::syntax, error.what());
    }
    return builder.finish(complete);
}

// ---- Writing ------------------------------------------------------------------------------------

std::string KORVELFlashJSON::json() const {
    // Object is a std::map that compares keys as unsigned bytes, which for UTF-8 is code-point
    // order, so members need no sorting here.
    std::string out;
    writeCompactJSON(
        out, *this, [](const KORVELFlashJSON& value) { return value.object(); },
        [](const KORVELFlashJSON& value) { return value.array(); },
        [](std::string& text, const KORVELFlashJSON& value) {
            switch (value.kind_) {
                case Case::string: appendJSONString(text, *value.string()); break;
                case Case::number:
                    // Throwing discards the local text, so the caller never receives part of a
                    // document.
                    if (!inRange(value.number_)) throwOutOfRange();
                    appendJSONNumber(text, value.number_);
                    break;
                case Case::boolean: text += value.bool_ ? "true" : "false"; break;
                default: text += "null"; break;
            }
        });
    return out;
}

namespace {

// Copies a value into a JSON document without recursion. Children are filled through pointers
// into containers that are sized before any child is visited, so the pointers stay valid.
JSON toDocument(const KORVELFlashJSON& root, bool integersAsIntegers) {
    using Case = KORVELFlashJSON::Case;
    JSON result;
    std::vector<std::pair<const KORVELFlashJSON*, JSON*>> pending{{&root, &result}};
    while (!pending.empty()) {
        const auto [source, target] = pending.back();
        pending.pop_back();
        switch (source->kind()) {
            case Case::object:
                *target = JSON::object();
                for (const auto& [key, member] : *source->object()) pending.emplace_back(&member, &(*target)[key]);
                break;
            case Case::array: {
                const auto& elements = *source->array();
                *target = JSON::array();
                auto& items = target->get_ref<JSON::array_t&>();
                items.resize(elements.size());
                for (std::size_t i = 0; i < elements.size(); ++i) pending.emplace_back(&elements[i], &items[i]);
                break;
            }
            case Case::string: *target = *source->string(); break;
            case Case::number: {
                const double number = *source->number();
                if (integersAsIntegers) {
                    // The check must precede the cast, because converting a double too large for
                    // the integer type is undefined. After it, 2.0 becomes 2, -0.0 becomes 0 and
                    // 2.5 stays a double.
                    if (!KORVELFlashJSON::inRange(number)) throwOutOfRange();
                    if (std::trunc(number) == number) {
                        *target = static_cast<std::int64_t>(number);
                        break;
                    }
                }
                *target = number;
                break;
            }
            case Case::boolean: *target = *source->boolean(); break;
            case Case::null: *target = nullptr; break;
        }
    }
    return result;
}

}  // namespace

// Unlike toJSON, this leaves integral numbers as doubles and does not check the range.
JSON KORVELFlashJSON::value() const { return toDocument(*this, false); }

nlohmann::ordered_json KORVELFlashJSON::orderedValue(std::string_view text) {
    // The result is dropped; only the failures matter. The library's own parse would accept a
    // repeated key without complaint.
    parse(text);  // the engine's own checks and errors first
    nlohmann::ordered_json tree;
    try {
        tree = nlohmann::ordered_json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& error) {
        throw JSONReaderError(JSONReaderError::Kind::syntax, error.what());
    }
    // Numbers as the engine reads them (`parse` has bounded them to ±(2^53−1)), an integral one
    // as an integer so that a template prints "2" where the caller wrote 2, not "2.0".
    std::vector<nlohmann::ordered_json*> pending{&tree};
    while (!pending.empty()) {
        nlohmann::ordered_json* node = pending.back();
        pending.pop_back();
        if (node->is_structured()) {
            // Only number leaves are overwritten and no container changes size, so the pointers
            // already on the list stay valid.
            for (auto& child : *node) pending.push_back(&child);
        } else if (node->is_number()) {
            const double number = node->get<double>();
            // 1e2 becomes the integer 100, while 1.50 becomes the double 1.5. The range test keeps
            // the cast defined.
            if (inRange(number) && std::trunc(number) == number) {
                *node = static_cast<std::int64_t>(number);
            } else {
                *node = number;
            }
        }
    }
    return tree;
}

// For [{"a":"["}] the result is 2, as the bracket inside the string is skipped. A text without
// brackets gives 0. Kinds are not matched, so "[}" counts as an opened and closed pair.
std::int64_t KORVELFlashJSON::nestingDepth(std::string_view text) {
    bool insideString = false, escaped = false;
    std::int64_t depth = 0, deepest = 0;
    for (const char c : text) {
        if (insideString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                insideString = false;
            }
        } else if (c == '"') {
            insideString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            // Stopping at zero keeps stray closers from hiding later nesting: "]][" gives 1, where
            // a count allowed to fall to -2 would give 0.
            depth = std::max<std::int64_t>(depth - 1, 0);
        }
    }
    return deepest;
}

JSON toJSON(const KORVELFlashJSON& value) { return toDocument(value, true); }

void fromJSON(const JSON& json, KORVELFlashJSON& out) {
    // Built apart from `out`, which is assigned only at the end, so a failure midway leaves the
    // caller's value as it was.
    KORVELFlashJSON result;
    std::vector<std::pair<const JSON*, KORVELFlashJSON*>> pending{{&json, &result}};
    while (!pending.empty()) {
        const auto [source, target] = pending.back();
        pending.pop_back();
        switch (source->type()) {
            case JSON::value_t::object: {
                KORVELFlashJSON::Object members;
                // Every key gets a null placeholder first, so the map is complete before pointers
                // to its slots are handed out.
                for (const auto& [key, member] : source->items()) members.emplace(key, KORVELFlashJSON());
                *target = KORVELFlashJSON::makeObject(std::move(members));
                // The node is not shared yet, so its slots may be filled in place.
                auto& slots = const_cast<KORVELFlashJSON::Object&>(*target->object());
                for (const auto& [key, member] : source->items()) pending.emplace_back(&member, &slots.find(key)->second);
                break;
            }
            case JSON::value_t::array: {
                *target = KORVELFlashJSON::makeArray(KORVELFlashJSON::Array(source->size()));
                // The array already has its final length, so no later step moves these slots.
                auto& slots = const_cast<KORVELFlashJSON::Array&>(*target->array());
                for (std::size_t i = 0; i < source->size(); ++i) pending.emplace_back(&(*source)[i], &slots[i]);
                break;
            }
            case JSON::value_t::string: *target = KORVELFlashJSON::makeString(source->get<std::string>()); break;
            case JSON::value_t::number_integer: {
                const auto number = source->get<std::int64_t>();
                // Tested as an integer, because the conversion to double rounds: 9007199254740993
                // would turn into 9007199254740992.
                if (number < -9007199254740991 || number > 9007199254740991) throwOutOfRange();
                *target = KORVELFlashJSON::makeNumber(static_cast<double>(number));
                break;
            }
            case JSON::value_t::number_unsigned: {
                const auto number = source->get<std::uint64_t>();
                if (number > 9007199254740991u) throwOutOfRange();
                *target = KORVELFlashJSON::makeNumber(static_cast<double>(number));
                break;
            }
            case JSON::value_t::number_float: {
                const double number = source->get<double>();
                if (!KORVELFlashJSON::inRange(number)) throwOutOfRange();
                *target = KORVELFlashJSON::makeNumber(number);
                break;
            }
            case JSON::value_t::boolean: *target = KORVELFlashJSON::makeBool(source->get<bool>()); break;
            case JSON::value_t::null: *target = KORVELFlashJSON(); break;
            case JSON::value_t::binary:
            case JSON::value_t::discarded:
                throw JSONReaderError(JSONReaderError::Kind::syntax, "the value has no JSON form");
        }
    }
    out = std::move(result);
}

// ---- Walks --------------------------------------------------------------------------------------

bool KORVELFlashJSON::bounded(int) const {
    // Needed for trees put together with makeNumber, which may hold any double. The walk ends at
    // the first number out of range.
    std::vector<const KORVELFlashJSON*> stack{this};
    while (!stack.empty()) {
        const KORVELFlashJSON* value = stack.back();
        stack.pop_back();
        switch (value->kind_) {
            case Case::number:
                if (!inRange(value->number_)) return false;
                break;
            case Case::array:
                for (const auto& element : *value->array()) stack.push_back(&element);
                break;
            case Case::object:
                for (const auto& member : *value->object()) stack.push_back(&member.second);
                break;
            default: break;
        }
    }
    return true;
}

bool operator==(const KORVELFlashJSON& a, const KORVELFlashJSON& b) {
    using Case = KORVELFlashJSON::Case;
    std::vector<std::pair<const KORVELFlashJSON*, const KORVELFlashJSON*>> stack{{&a, &b}};
    while (!stack.empty()) {
        const auto [x, y] = stack.back();
        stack.pop_back();
        if (x->kind_ != y->kind_) return false;
        // A shared node is equal to itself, which spares walking the whole subtree. It also means
        // a NaN inside a shared container does not make two copies differ, though two bare NaN
        // numbers do.
        if (x->node_ && x->node_ == y->node_) continue;
        switch (x->kind_) {
            case Case::number:
                if (x->number_ != y->number_) return false;
                break;
            case Case::boolean:
                if (x->bool_ != y->bool_) return false;
                break;
            case Case::null: break;
            case Case::string:
                if (*x->string() != *y->string()) return false;
                break;
            case Case::array: {
                const auto& left = *x->array();
                const auto& right = *y->array();
                if (left.size() != right.size()) return false;
                // Only the lengths are settled here; the pairs are queued and compared in later
                // rounds.
                for (std::size_t i = 0; i < left.size(); ++i) stack.emplace_back(&left[i], &right[i]);
                break;
            }
            case Case::object: {
                const auto& left = *x->object();
                const auto& right = *y->object();
                if (left.size() != right.size()) return false;
                // Both maps are sorted the same way and equally long, so stepping them together
                // pairs equal keys and cannot run past the end of the right one. {"a":1,"b":2} and
                // {"a":1,"c":2} part at the second key.
                for (auto l = left.begin(), r = right.begin(); l != left.end(); ++l, ++r) {
                    if (l->first != r->first) return false;
                    stack.emplace_back(&l->second, &r->second);
                }
                break;
            }
        }
    }
    return true;
}

}  // namespace korvel
