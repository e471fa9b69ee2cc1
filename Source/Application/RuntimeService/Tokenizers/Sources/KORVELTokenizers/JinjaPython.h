#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KORVELTokenizers/JinjaBuiltins.h"

// Python's behaviour on the values of the chat-template interpreter, shared by the operators,
// methods and filters: string operations on Unicode scalars, integer arithmetic that refuses to
// overflow, and argument lookup by position or keyword. Failures throw KORVELChatTemplateError.
namespace korvel::tokenizers::jinja {

[[noreturn]] void fail(const std::string& message);
void requireDefined(const Value& value);
// Python's str.isspace() scalars.
bool isPythonSpace(char32_t c);
const Value* argument(const std::vector<Value>& arguments, const Keywords& keywords, std::size_t index, std::string_view name);
std::string stringArgument(const std::vector<Value>& arguments, const Keywords& keywords, std::size_t index, std::string_view name,
                           std::string fallback);
std::int64_t integerArgument(const std::vector<Value>& arguments, const Keywords& keywords, std::size_t index, std::string_view name,
                             std::int64_t fallback);
bool boolArgument(const std::vector<Value>& arguments, const Keywords& keywords, std::size_t index, std::string_view name, bool fallback);
std::string caseMapped(const std::string& text, bool upper);
std::string strip(const std::string& text, const Value* characters, bool left, bool right);
Value split(const std::string& text, const Value* separator, std::int64_t maximum);
std::string replaceAll(Evaluator& evaluator, const std::string& text, const std::string& old, const std::string& replacement,
                       std::int64_t count);
std::string htmlEscaped(const std::string& text);
std::int64_t checkedInteger(long double value);
// Python's floor division and modulo on integers.
std::int64_t floorDivide(std::int64_t a, std::int64_t b);
std::int64_t floorModulo(std::int64_t a, std::int64_t b);
bool isIntegral(const Value& value);
Value itemsOf(const Object& object);
std::string capitalized(const std::string& text);
std::string titled(const std::string& text);

}  // namespace korvel::tokenizers::jinja
