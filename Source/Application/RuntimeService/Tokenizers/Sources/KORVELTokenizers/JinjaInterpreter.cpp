/*
 * Renders a template by walking its parsed statement tree directly. Statements append text to a
 * string buffer and return a Flow that tells the enclosing code whether to carry on, while
 * expressions evaluate to Values. Names are looked up through a chain of Frames that live on the
 * C++ stack, ending in the root frame that holds the built-in functions and the caller's globals.
 * Calls, filters, tests and binary operators go to outside helpers, which receive the interpreter
 * as an Evaluator and so share its step counter and size limit. Whatever goes wrong during a run
 * leaves render() as a KORVELChatTemplateError when it derives from std::exception.
 */
#include "KORVELTokenizers/JinjaInterpreter.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "KORVELTokenizers/JinjaBuiltins.h"
#include "KORVELTokenizers/KORVELChatTemplateError.h"

namespace korvel::tokenizers::jinja {

namespace {

using ErrorKind = KORVELChatTemplateError::Kind;

// One scope of variables. The parent is a plain pointer, so an enclosing frame must outlive its
// inner ones, which holds because frames are locals of nested C++ calls.
struct Frame {
    std::vector<std::pair<std::string, Value>> variables;
    const Frame* parent = nullptr;

    // Searches from the innermost scope outwards, so an inner variable hides an outer one of the
    // same name. The result points into a frame's vector, and a later set() that adds a variable
    // to that frame can invalidate it. Returns null when no scope has the name.
    const Value* find(std::string_view name) const {
        for (const Frame* frame = this; frame; frame = frame->parent) {
            for (auto it = frame->variables.rbegin(); it != frame->variables.rend(); ++it) {
                if (it->first == name) return &it->second;
            }
        }
        return nullptr;
    }
    // Writes to this frame alone, even when a parent already has the name. An assignment in a loop
    // body therefore hides the outer variable for that iteration and leaves it unchanged.
    void set(const std::string& name, Value value) {
        for (auto& variable : variables) {
            if (variable.first == name) {
                variable.second = std::move(value);
                return;
            }
        }
        variables.emplace_back(name, std::move(value));
    }
};

// Result of running a statement. Anything but normal makes execute() stop and hand the value up
// until a loop consumes it.
enum class Flow { normal, breakLoop, continueLoop };

// What a macro's Callable carries. The statement is borrowed from the parsed body, so that body
// must stay alive for as long as the macro can be called.
struct MacroDefinition {
    const Statement* statement;
};

// Holds the state of one render: the counters start at zero and are not reset, so each render
// needs its own instance.
class Interpreter final : public Evaluator {
public:
    explicit Interpreter(const Limits& limits) : limits_(limits) {}

    std::string run(const Body& body, const Object& globals) {
        Frame root;
        // These callables carry a name and nothing else, and callGlobal later picks the function
        // by that name.
        for (const char* name : {"range", "namespace", "dict", "raise_exception", "strftime_now"}) {
            auto callable = std::make_shared<Callable>();
            callable->name = name;
            root.variables.emplace_back(name, Value(std::shared_ptr<const Callable>(std::move(callable))));
        }
        // Using set() after the built-ins means a global with the same name, such as "range",
        // replaces the built-in instead of being stored beside it.
        for (const auto& [name, value] : globals.entries) root.set(name, value);
        // Macros take this frame as their parent. It is a local of run(), so the pointer is valid
        // only while run() is active.
        root_ = &root;
        std::string out;
        const Flow flow = execute(body, root, out);
        // A loop turns break and continue back into normal, so a different value here means that
        // no loop enclosed the statement.
        if (flow != Flow::normal) fail("'break' or 'continue' outside a loop");
        return out;
    }

    // Evaluator
    void step(std::uint64_t count) override {
        steps_ += count;
        if (steps_ > limits_.maximumSteps) throw KORVELChatTemplateError(ErrorKind::stepLimitExceeded);
    }
    // A size equal to the limit passes. The check applies to the size it is given, not to a
    // running total over several strings.
    void checkSize(std::size_t bytes) const override {
        if (bytes > limits_.maximumOutputBytes) throw KORVELChatTemplateError(ErrorKind::outputLimitExceeded);
    }
    // Single entry point for calling a value. A macro is tried first, then a method bound to self,
    // then a global function. The undefined check comes before the callable check so that a
    // misspelled function is reported by its own name.
    Value call(const Value& callee, std::vector<Value> arguments, std::vector<std::pair<std::string, Value>> keywords) override {
        if (callee.isUndefined()) fail("'" + callee.undefinedName() + "' is undefined");
        if (!callee.isCallable()) fail("'" + callee.typeName() + "' object is not callable");
        const Callable& callable = callee.callable();
        step(1);
        // The cast relies on the macro statement being the place where this untyped pointer is
        // filled, always with a MacroDefinition.
        if (callable.macro) return callMacro(*static_cast<const MacroDefinition*>(callable.macro.get()), arguments, keywords);
        if (!callable.self.isUndefined()) return callMethod(*this, callable.self, callable.name, arguments, keywords);
        return callGlobal(*this, callable.name, arguments, keywords);
    }

private:
    [[noreturn]] static void fail(const std::string& message) { throw KORVELChatTemplateError(ErrorKind::render, message); }

    void append(std::string& out, std::string_view text) const {
        // Checked before the copy, so a buffer never grows past the limit. Set blocks and macros
        // write to buffers of their own, and each is measured separately.
        checkSize(out.size() + text.size());
        out.append(text);
    }

    Flow execute(const Body& body, Frame& frame, std::string& out) {
        for (const auto& statement : body) {
            const Flow flow = executeStatement(*statement, frame, out);
            if (flow != Flow::normal) return flow;
        }
        return Flow::normal;
    }

    // Charges one step per statement, then runs it. If chains and plain blocks run in the caller's
    // frame, so their assignments stay visible afterwards; loops and set blocks open a new frame.
    Flow executeStatement(const Statement& statement, Frame& frame, std::string& out) {
        step(1);
        switch (statement.kind) {
        case Statement::Kind::text:
            append(out, statement.text);
            return Flow::normal;
        case Statement::Kind::output:
            append(out, toPythonString(evaluate(*statement.expression, frame)));
            return Flow::normal;
        case Statement::Kind::ifChain:
            // Conditions are tested in order and later ones are not evaluated after a match. An
            // else branch shows up as one extra body: with two conditions and three bodies, the
            // third runs when both conditions are false.
            for (std::size_t i = 0; i < statement.conditions.size(); ++i) {
                if (evaluate(*statement.conditions[i], frame).truthy()) return execute(statement.bodies[i], frame, out);
            }
            if (statement.bodies.size() > statement.conditions.size()) return execute(statement.bodies.back(), frame, out);
            return Flow::normal;
        case Statement::Kind::forLoop:
            executeLoop(statement, frame, out);
            return Flow::normal;
        case Statement::Kind::set: {
            Value value = evaluate(*statement.expression, frame);
            if (!statement.attribute.empty()) {
                // The namespace is changed in place through the found pointer instead of being
                // stored again in this frame. That is how a loop body can update a value that
                // survives the iteration. The right-hand side has already been evaluated at this
                // point.
                const Value* target = frame.find(statement.targets[0]);
                if (!target || !target->isNamespace()) fail("cannot assign attribute on non-namespace object");
                target->namespaceValue().set(statement.attribute, std::move(value));
            } else {
                assign(frame, statement.targets, std::move(value));
            }
            return Flow::normal;
        }
        case Statement::Kind::setBlock: {
            // The body writes to a separate buffer and a separate frame. Its text becomes the
            // variable's value in the outer frame, and variables assigned inside the block
            // disappear with the inner frame.
            std::string captured;
            Frame inner;
            inner.parent = &frame;
            execute(statement.bodies[0], inner, captured);
            frame.set(statement.targets[0], Value(std::move(captured)));
            return Flow::normal;
        }
        case Statement::Kind::macro: {
            auto callable = std::make_shared<Callable>();
            callable->name = statement.text;
            auto definition = std::make_shared<MacroDefinition>(MacroDefinition{&statement});
            // Stored as a pointer to void, so Callable needs no knowledge of MacroDefinition. The
            // shared ownership still destroys the definition with its real type.
            callable->macro = std::shared_ptr<const void>(definition, definition.get());
            frame.set(statement.text, Value(std::shared_ptr<const Callable>(std::move(callable))));
            return Flow::normal;
        }
        case Statement::Kind::breakLoop: return Flow::breakLoop;
        case Statement::Kind::continueLoop: return Flow::continueLoop;
        case Statement::Kind::block: return execute(statement.bodies[0], frame, out);
        }
        return Flow::normal;
    }

    // A single target takes the whole value, even a list. Several targets need a list with exactly
    // as many items: [1, 2] fits "a, b", whereas [1, 2, 3] fails. The length is checked before the
    // first name is set, so a failure assigns nothing.
    static void assign(Frame& frame, const std::vector<std::string>& targets, Value value) {
        if (targets.size() == 1) {
            frame.set(targets[0], std::move(value));
            return;
        }
        if (!value.isArray() || value.array().size() != targets.size()) fail("cannot unpack the value into " + std::to_string(targets.size()) + " names");
        for (std::size_t i = 0; i < targets.size(); ++i) frame.set(targets[i], value.array()[i]);
    }

    void executeLoop(const Statement& statement, Frame& frame, std::string& out) {
        // Kept in a local for the whole loop, because items may point straight into its array.
        const Value iterable = evaluate(*statement.expression, frame);
        if (iterable.isNone()) fail("'NoneType' object is not iterable");
        // Lists are visited in place; other iterables become a list first.
        Array converted;
        const Array* items = nullptr;
        if (iterable.isArray() && !statement.filter) {
            items = &iterable.array();
        } else {
            converted = iterate(iterable);
            items = &converted;
        }
        // Filtering finishes before the first iteration, so the loop's length, index and last
        // describe the kept items only. A filter always took the converting branch above, so the
        // items can be moved out without touching the template's own list.
        if (statement.filter) {
            Array kept;
            for (auto& item : converted) {
                step(1);
                Frame probe;
                // The probe frame gives the filter expression the loop targets without leaking
                // them into the surrounding scope.
                probe.parent = &frame;
                assign(probe, statement.targets, item);
                if (evaluate(*statement.filter, probe).truthy()) kept.push_back(std::move(item));
            }
            // Replaces the contents of the same object, so items, which points at converted, now
            // sees the filtered list.
            converted = std::move(kept);
        }
        // The else body runs when there was nothing to visit, including when the filter rejected
        // every item. Leaving a loop through break does not run it.
        if (items->empty()) {
            if (statement.bodies.size() > 1) execute(statement.bodies[1], frame, out);
            return;
        }
        const auto length = static_cast<std::int64_t>(items->size());
        for (std::int64_t index = 0; index < length; ++index) {
            step(1);
            // A fresh frame per iteration drops whatever the previous pass assigned.
            Frame iteration;
            iteration.parent = &frame;
            assign(iteration, statement.targets, (*items)[static_cast<std::size_t>(index)]);
            // The loop object is built again for each item, so that cost is skipped when the
            // statement does not use it. For the second of three items, index is 1 here and the
            // template sees index 2, index0 1, revindex 2 and revindex0 1. The neighbours beyond
            // either end are undefined values, not errors.
            if (statement.usesLoopVariable) {
                Object loop;
                loop.entries.reserve(9);
                loop.entries.emplace_back("index", Value(index + 1));
                loop.entries.emplace_back("index0", Value(index));
                loop.entries.emplace_back("revindex", Value(length - index));
                loop.entries.emplace_back("revindex0", Value(length - index - 1));
                loop.entries.emplace_back("first", Value(index == 0));
                loop.entries.emplace_back("last", Value(index == length - 1));
                loop.entries.emplace_back("length", Value(length));
                loop.entries.emplace_back("previtem", index > 0 ? (*items)[static_cast<std::size_t>(index - 1)] : Value::undefined("previtem"));
                loop.entries.emplace_back("nextitem",
                                          index + 1 < length ? (*items)[static_cast<std::size_t>(index + 1)] : Value::undefined("nextitem"));
                iteration.set("loop", Value::object(std::move(loop)));
            }
            const Flow flow = execute(statement.bodies[0], iteration, out);
            // Continue needs no case of its own: execute() has already left the body, so the for
            // statement simply moves on.
            if (flow == Flow::breakLoop) break;
        }
    }

    // Binds the arguments in a new frame, runs the body into its own buffer and returns the text
    // as a string value. Each parameter takes its positional argument, else a keyword of its name,
    // else its default, else an undefined value.
    Value callMacro(const MacroDefinition& definition, const std::vector<Value>& arguments,
                    const std::vector<std::pair<std::string, Value>>& keywords) {
        const Statement& macro = *definition.statement;
        // Tested before the increment, so maximumCallDepth nested macro calls are allowed and one
        // more throws. This bounds the native stack used by macros that call themselves.
        if (callDepth_ >= limits_.maximumCallDepth) throw KORVELChatTemplateError(ErrorKind::recursionLimitExceeded);
        if (arguments.size() > macro.targets.size()) fail("macro '" + macro.text + "' takes not more than " + std::to_string(macro.targets.size()) + " arguments");
        ++callDepth_;
        // Restores the depth on every way out, including an exception from a default or from the
        // body.
        struct Leave {
            int& depth;
            ~Leave() { --depth; }
        } leave{callDepth_};
        Frame frame;
        // The parent is the root frame, not the caller's, so a macro sees globals and top-level
        // assignments but no loop variables or locals from the place that calls it.
        frame.parent = root_;
        for (std::size_t i = 0; i < macro.targets.size(); ++i) {
            const std::string& parameter = macro.targets[i];
            if (i < arguments.size()) {
                frame.set(parameter, arguments[i]);
                continue;
            }
            const auto keyword = std::find_if(keywords.begin(), keywords.end(), [&](const auto& entry) { return entry.first == parameter; });
            if (keyword != keywords.end()) {
                frame.set(parameter, keyword->second);
            } else if (macro.defaults[i]) {
                // Defaults are evaluated on each call and in the macro's own frame, so a default
                // may refer to a parameter bound before it.
                frame.set(parameter, evaluate(*macro.defaults[i], frame));
            } else {
                frame.set(parameter, Value::undefined(parameter));
            }
        }
        for (const auto& [name, value] : keywords) {
            if (std::find(macro.targets.begin(), macro.targets.end(), name) == macro.targets.end()) {
                fail("macro '" + macro.text + "' takes no keyword argument '" + name + "'");
            }
        }
        std::string out;
        execute(macro.bodies[0], frame, out);
        return Value(std::move(out));
    }

    // Computes an expression recursively. An operand that turns out not to be needed, as in
    // logical, conditional and chained comparison expressions, is not evaluated.
    Value evaluate(const Expression& expression, Frame& frame) {
        switch (expression.kind) {
        case Expression::Kind::literal: return expression.value;
        case Expression::Kind::name: {
            const Value* value = frame.find(expression.name);
            // An unknown name is not an error here. The undefined value remembers the name so that
            // a later use, such as a call, can report it.
            return value ? *value : Value::undefined(expression.name);
        }
        case Expression::Kind::list:
        case Expression::Kind::tuple: {
            Array items;
            items.reserve(expression.children.size());
            for (const auto& child : expression.children) items.push_back(evaluate(*child, frame));
            items.tuple = expression.kind == Expression::Kind::tuple;
            return Value(std::move(items));
        }
        case Expression::Kind::dict: {
            Object object;
            // Children alternate between keys and values, so four children give two entries, read
            // at i = 0 and i = 2.
            for (std::size_t i = 0; i + 1 < expression.children.size(); i += 2) {
                const Value key = evaluate(*expression.children[i], frame);
                if (!key.isString()) fail("dict keys must be strings");
                object.set(key.string(), evaluate(*expression.children[i + 1], frame));
            }
            return Value::object(std::move(object));
        }
        case Expression::Kind::attribute: return getAttribute(evaluate(*expression.children[0], frame), expression.name);
        case Expression::Kind::subscript:
            return getItem(evaluate(*expression.children[0], frame), evaluate(*expression.children[1], frame));
        case Expression::Kind::slice: {
            const Value target = evaluate(*expression.children[0], frame);
            // An omitted slice bound is a null child and is passed on as a null value, which keeps
            // it apart from an explicit 0.
            auto optional = [&](std::size_t index) { return expression.children[index] ? evaluate(*expression.children[index], frame) : Value(nullptr); };
            return slice(target, optional(1), optional(2), optional(3));
        }
        case Expression::Kind::call: {
            const Value callee = evaluate(*expression.children[0], frame);
            std::vector<Value> arguments;
            for (std::size_t i = 1; i < expression.children.size(); ++i) arguments.push_back(evaluate(*expression.children[i], frame));
            std::vector<std::pair<std::string, Value>> keywords;
            for (const auto& [name, value] : expression.keywords) keywords.emplace_back(name, evaluate(*value, frame));
            return call(callee, std::move(arguments), std::move(keywords));
        }
        case Expression::Kind::filter:
        case Expression::Kind::test: {
            const Value subject = evaluate(*expression.children[0], frame);
            std::vector<Value> arguments;
            for (std::size_t i = 1; i < expression.children.size(); ++i) arguments.push_back(evaluate(*expression.children[i], frame));
            std::vector<std::pair<std::string, Value>> keywords;
            for (const auto& [name, value] : expression.keywords) keywords.emplace_back(name, evaluate(*value, frame));
            // Filters and tests do not pass through call(), so their step is charged here.
            step(1);
            if (expression.kind == Expression::Kind::filter) return applyFilter(*this, expression.name, subject, arguments, keywords);
            const bool result = applyTest(*this, expression.name, subject, arguments);
            return Value(expression.negated ? !result : result);
        }
        case Expression::Kind::unary: {
            const Value operand = evaluate(*expression.children[0], frame);
            if (operand.isUndefined()) fail("'" + operand.undefinedName() + "' is undefined");
            if (!operand.isNumber()) fail("bad operand type for unary " + expression.name + ": '" + operand.typeName() + "'");
            if (expression.name == "+") return operand.isFloat() || operand.isWideInteger() ? operand : Value(operand.integer());
            if (operand.isFloat()) return Value(-operand.number());
            if (operand.isWideInteger()) {
                // Only -2^63 of the negated wide integers fits in 64 bits.
                if (operand.wideInteger() != static_cast<std::uint64_t>(INT64_MAX) + 1) fail("integer overflow");
                return Value(std::numeric_limits<std::int64_t>::min());
            }
            // Negating the smallest 64-bit integer would give 2^63, which does not fit, and signed
            // overflow is undefined behaviour in C++.
            if (operand.integer() == std::numeric_limits<std::int64_t>::min()) fail("integer overflow");
            return Value(-operand.integer());
        }
        case Expression::Kind::binary:
            return binaryOperation(*this, expression.name, evaluate(*expression.children[0], frame), evaluate(*expression.children[1], frame));
        case Expression::Kind::compare: {
            Value left = evaluate(*expression.children[0], frame);
            // Handles chains such as 1 < x < 5 as pairs joined by "and". The right operand becomes
            // the next left one, so x is evaluated once, and the first false pair ends the chain
            // before later operands are evaluated.
            for (std::size_t i = 0; i < expression.operators.size(); ++i) {
                Value right = evaluate(*expression.children[i + 1], frame);
                if (!compare(expression.operators[i], left, right)) return Value(false);
                left = std::move(right);
            }
            return Value(true);
        }
        case Expression::Kind::logicalAnd: {
            Value left = evaluate(*expression.children[0], frame);
            // Returns the deciding operand itself, not a boolean, so "name or 'guest'" can produce
            // text.
            return left.truthy() ? evaluate(*expression.children[1], frame) : left;
        }
        case Expression::Kind::logicalOr: {
            Value left = evaluate(*expression.children[0], frame);
            return left.truthy() ? left : evaluate(*expression.children[1], frame);
        }
        case Expression::Kind::logicalNot: return Value(!evaluate(*expression.children[0], frame).truthy());
        case Expression::Kind::conditional:
            // The children are stored as value, condition, alternative, so the condition in slot 1
            // is evaluated first. Without an alternative, a false condition gives an undefined
            // value.
            if (evaluate(*expression.children[1], frame).truthy()) return evaluate(*expression.children[0], frame);
            return expression.children[2] ? evaluate(*expression.children[2], frame) : Value::undefined("conditional");
        }
        return Value();
    }

    // Held by reference, so the limits must outlive the interpreter.
    const Limits& limits_;
    const Frame* root_ = nullptr;
    std::uint64_t steps_ = 0;
    int callDepth_ = 0;
};

}  // namespace

std::string render(const Body& body, const Object& globals, const Limits& limits) {
    Interpreter interpreter(limits);
    try {
        return interpreter.run(body, globals);
    } catch (const KORVELChatTemplateError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw KORVELChatTemplateError(ErrorKind::outputLimitExceeded);
    } catch (const std::exception& error) {
        // Anything else the standard library refuses (a number out of range) is the template's
        // fault, reported like any other rendering failure.
        throw KORVELChatTemplateError(ErrorKind::render, error.what());
    }
}

}  // namespace korvel::tokenizers::jinja
