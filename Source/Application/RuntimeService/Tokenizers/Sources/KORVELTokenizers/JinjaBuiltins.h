#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "KORVELTokenizers/JinjaValue.h"

// The operators, filters, tests, methods and global functions of the chat-template sandbox,
// each with the meaning Python and the reference renderer give it. Everything here is pure
// except through the Evaluator, which charges steps, checks sizes and calls back into templates.
namespace korvel::tokenizers::jinja {

using Keywords = std::vector<std::pair<std::string, Value>>;

class Evaluator {
public:
    // Charges `count` steps; throws when the step limit is passed.
    virtual void step(std::uint64_t count) = 0;
    // Throws when a text of `bytes` bytes would pass the size limit.
    virtual void checkSize(std::size_t bytes) const = 0;
    virtual Value call(const Value& callee, std::vector<Value> arguments, Keywords keywords) = 0;

protected:
    ~Evaluator() = default;
};

// The items a for loop visits: list items, dict keys, string characters; nothing for undefined.
Array iterate(const Value& value);
Value getAttribute(const Value& target, const std::string& name);
Value getItem(const Value& target, const Value& key);
Value slice(const Value& target, const Value& start, const Value& stop, const Value& step);
bool compare(const std::string& op, const Value& left, const Value& right);
Value binaryOperation(Evaluator& evaluator, const std::string& op, const Value& left, const Value& right);
Value applyFilter(Evaluator& evaluator, const std::string& name, const Value& subject, const std::vector<Value>& arguments,
                  const Keywords& keywords);
bool applyTest(Evaluator& evaluator, const std::string& name, const Value& subject, const std::vector<Value>& arguments);
Value callMethod(Evaluator& evaluator, const Value& self, const std::string& name, const std::vector<Value>& arguments,
                 const Keywords& keywords);
Value callGlobal(Evaluator& evaluator, const std::string& name, const std::vector<Value>& arguments, const Keywords& keywords);

}  // namespace korvel::tokenizers::jinja
