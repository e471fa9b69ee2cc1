#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KORVELTokenizers/JinjaValue.h"

// The syntax tree of a parsed chat template. Built once by the parser, then only read.
namespace korvel::tokenizers::jinja {

struct Expression;
using ExpressionPointer = std::unique_ptr<Expression>;

struct Expression {
    enum class Kind {
        literal,      // `value`
        name,         // `name`
        list,         // children are the items
        tuple,        // children are the items
        dict,         // children alternate key, value
        attribute,    // children[0].`name`
        subscript,    // children[0][children[1]]
        slice,        // children[0][children[1]:children[2]:children[3]], absent parts null
        call,         // children[0](children[1...], keywords)
        filter,       // children[0] | `name`(children[1...], keywords)
        test,         // children[0] is [not] `name`(children[1...])
        unary,        // `name` is "-" or "+"
        binary,       // children[0] `name` children[1]: + - * / // % ** ~
        compare,      // children[0] operators[0] children[1] operators[1] children[2] …
        logicalAnd,
        logicalOr,
        logicalNot,
        conditional,  // children[0] if children[1] else children[2] (null: undefined)
    };
    Kind kind;
    int line = 0;
    Value value;
    std::string name;
    std::vector<ExpressionPointer> children;
    std::vector<std::pair<std::string, ExpressionPointer>> keywords;
    std::vector<std::string> operators;
    bool negated = false;
};

struct Statement;
using StatementPointer = std::unique_ptr<Statement>;
using Body = std::vector<StatementPointer>;

struct Statement {
    enum class Kind {
        text,          // `text`
        output,        // {{ expression }}
        ifChain,       // conditions[i] guards bodies[i]; one more body is the else branch
        forLoop,       // for targets in expression [if filter]: bodies[0], else bodies[1]
        set,           // targets (one name, or several to unpack) or `attribute` of targets[0]
        setBlock,      // targets[0] = the text bodies[0] renders
        macro,         // `text` is the name; targets are the parameters, defaults beside them
        breakLoop,
        continueLoop,
        block,         // bodies[0] rendered in place (a generation marker)
    };
    Kind kind;
    int line = 0;
    std::string text;
    ExpressionPointer expression;
    ExpressionPointer filter;
    std::vector<ExpressionPointer> conditions;
    std::vector<Body> bodies;
    std::vector<std::string> targets;
    std::string attribute;
    std::vector<ExpressionPointer> defaults;
    bool usesLoopVariable = false;  // for loops: whether the body mentions `loop` at all
};

}  // namespace korvel::tokenizers::jinja
