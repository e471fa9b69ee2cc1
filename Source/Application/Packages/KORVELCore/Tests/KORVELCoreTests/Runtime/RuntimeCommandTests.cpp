/*
 * Checks which runtime commands are accepted and how they are written to and read from JSON. The
 * helpers build a command that passes, a table row changes one or more fields, and the outcome of
 * validation is compared as an optional error case, where empty means accepted. The JSON test then
 * encodes a full command, decodes it back and feeds in hand-written texts that are minimal or
 * wrong. Validation and decoding are exercised separately, so a command can survive the round trip
 * without being one that validation would accept.
 */
#include <gtest/gtest.h>

#include "KORVELCore/Runtime/RuntimeCommand.h"
#include "KORVELCore/Runtime/RuntimeContract.h"
#include "Runtime/RuntimeTestSupport.h"

using namespace korvel;
using korvel::test::contractErrorOf;
using korvel::test::fixedUUID;
using korvel::test::validImageReference;
using Case = RuntimeContractError::Case;
using Kind = RuntimeCommandKind;

namespace {

// Forty hex digits, the one length the table accepts: 39 and 41 characters are refused, and so is
// a 40-character value ending in g. Rows that are not about the revision use this value so that it
// cannot be the cause of a refusal.
const std::string revision40 = std::string(40, 'a');

// Sets only the three fields shown and leaves the optional ones unset, so a row that returns this
// unchanged tests a kind with nothing else supplied. Negotiate, unload and configureFallback pass
// that way, while configureMemory and invalidateSessionQueue do not.
RuntimeCommand command(Kind kind) {
    RuntimeCommand c;
    c.protocolVersion = RuntimeContract::protocolVersion;
    // The JSON test spells this identifier out as text ending in 0009 and compares the result with
    // this command, so the number here and that text must change together.
    c.requestID = fixedUUID(9);
    c.kind = kind;
    return c;
}

// Starts from a command that passes, so a row can alter one field and blame the result on that
// field. If a new rule made this base invalid, the accepting rows would fail, while many refusing
// rows would still pass for the wrong reason.
RuntimeCommand generate() {
    RuntimeCommand c = command(Kind::generate);
    c.sessionID = fixedUUID(7);
    c.modelID = "CM-TEST";
    c.revision = revision40;
    // Must hold something other than white space: the blank prompt row shows that a space, a
    // newline and U+2028 together still count as blank.
    c.prompt = "Hello";
    c.maxTokens = 64;
    return c;
}

// Turns the outcome of validation into a value, so accepted and refused commands can share one
// table and one comparison. An empty result means that no contract error was raised.
std::optional<Case> validationOf(const RuntimeCommand& c) {
    return contractErrorOf([&] { c.validate(); });
}

// One table row. The command is built by a function, so each row starts from fresh helpers and no
// change leaks into the next one.
struct CommandCase {
    const char* name;
    std::function<RuntimeCommand()> make;
    // Empty when the command must be accepted. Otherwise the exact case must match, so a refusal
    // for a different reason also fails the row.
    std::optional<Case> expected;
};

}  // namespace

// Some rows break two rules to fix their order. A load with protocol 15 and empty instructions
// must report the protocol. A load with a zero-byte media reference reports the reference, while
// the same load with a valid reference is an invalid command, so references are checked before the
// kind is asked whether it may carry media. Two references to one attachment are refused even
// though their paths differ.
TEST(RuntimeCommand, ValidationRules) {
    // Left empty on purpose, as a readable name for the accepted outcome in the rows below.
    const std::optional<Case> pass;
    // Limits are tested on both sides. Generate takes 1 to 262144 tokens, while preflight also
    // takes 0 but not -1. Memory runs from 4 GiB, 4 x 1073741824 = 4294967296, to 120 GiB,
    // 128849018880, both included. Instructions may fill 8192 bytes; the row with a NUL passes the
    // length 3 explicitly, since the string would otherwise end at "a" and be acceptable. An empty
    // media list on a load counts as no media, and the thinking switch in brightArc must agree
    // with the one in the reasoning request.
    const CommandCase cases[] = {
        {"version 15 beats every other rule", [] { auto c = command(Kind::load); c.protocolVersion = 15; c.instructions = ""; return c; }, Case::incompatibleProtocol},
        {"generate maxTokens 0", [] { auto c = generate(); c.maxTokens = 0; return c; }, Case::invalidCommand},
        {"generate maxTokens 1", [] { auto c = generate(); c.maxTokens = 1; return c; }, pass},
        {"generate maxTokens 262144", [] { auto c = generate(); c.maxTokens = 262144; return c; }, pass},
        {"generate maxTokens 262145", [] { auto c = generate(); c.maxTokens = 262145; return c; }, Case::invalidCommand},
        {"generate without maxTokens", [] { auto c = generate(); c.maxTokens.reset(); return c; }, Case::invalidCommand},
        {"generate blank prompt", [] { auto c = generate(); c.prompt = " \n\u2028"; return c; }, Case::invalidCommand},
        {"generate without session", [] { auto c = generate(); c.sessionID.reset(); return c; }, Case::invalidCommand},
        {"preflight maxTokens 0", [] { auto c = generate(); c.kind = Kind::preflight; c.maxTokens = 0; return c; }, pass},
        {"preflight maxTokens -1", [] { auto c = generate(); c.kind = Kind::preflight; c.maxTokens = -1; return c; }, Case::invalidCommand},
        {"configureMemory 4 GiB", [] { auto c = command(Kind::configureMemory); c.configuredMemoryBytes = 4294967296ULL; return c; }, pass},
        {"configureMemory 4 GiB - 1", [] { auto c = command(Kind::configureMemory); c.configuredMemoryBytes = 4294967295ULL; return c; }, Case::invalidCommand},
        {"configureMemory 120 GiB", [] { auto c = command(Kind::configureMemory); c.configuredMemoryBytes = 128849018880ULL; return c; }, pass},
        {"configureMemory 120 GiB + 1", [] { auto c = command(Kind::configureMemory); c.configuredMemoryBytes = 128849018881ULL; return c; }, Case::invalidCommand},
        {"configureMemory absent", [] { return command(Kind::configureMemory); }, Case::invalidCommand},
        {"instructions 8192 bytes", [] { auto c = generate(); c.instructions = std::string(8192, 'x'); return c; }, pass},
        {"instructions 8193 bytes", [] { auto c = generate(); c.instructions = std::string(8193, 'x'); return c; }, Case::invalidCommand},
        {"instructions blank", [] { auto c = generate(); c.instructions = "  \n "; return c; }, Case::invalidCommand},
        {"instructions with NUL", [] { auto c = generate(); c.instructions = std::string("a\0b", 3); return c; }, Case::invalidCommand},
        {"instructions on load", [] { auto c = command(Kind::load); c.modelID = "m"; c.revision = revision40; c.instructions = "Be brief."; return c; }, Case::invalidCommand},
        {"unload naming nothing", [] { return command(Kind::unload); }, pass},
        {"configureFallback naming nothing", [] { return command(Kind::configureFallback); }, pass},
        {"unload revision without model", [] { auto c = command(Kind::unload); c.revision = revision40; return c; }, Case::invalidCommand},
        {"unload empty model", [] { auto c = command(Kind::unload); c.modelID = ""; c.revision = revision40; return c; }, Case::invalidCommand},
        {"unload 39-character revision", [] { auto c = command(Kind::unload); c.modelID = "m"; c.revision = std::string(39, 'a'); return c; }, Case::invalidCommand},
        {"unload 41-character revision", [] { auto c = command(Kind::unload); c.modelID = "m"; c.revision = std::string(41, 'a'); return c; }, Case::invalidCommand},
        {"unload upper-case revision", [] { auto c = command(Kind::unload); c.modelID = "m"; c.revision = std::string(40, 'F'); return c; }, pass},
        {"unload revision with g", [] { auto c = command(Kind::unload); c.modelID = "m"; c.revision = std::string(39, 'a') + "g"; return c; }, Case::invalidCommand},
        {"load with an invalid media reference", [] { auto c = command(Kind::load); c.modelID = "m"; c.revision = revision40; auto r = validImageReference(); r.byteCount = 0; c.media = {{r}}; return c; }, Case::invalidMediaReference},
        {"load with a valid media reference", [] { auto c = command(Kind::load); c.modelID = "m"; c.revision = revision40; c.media = {{validImageReference()}}; return c; }, Case::invalidCommand},
        {"load with an empty media list", [] { auto c = command(Kind::load); c.modelID = "m"; c.revision = revision40; c.media.emplace(); return c; }, pass},
        {"two references to one attachment", [] { auto c = generate(); auto r = validImageReference(); r.managedRelativePath = r.attachmentID.uuidString() + "/y.png"; c.media = {{validImageReference(), r}}; return c; }, Case::invalidMediaReference},
        {"generate with two media", [] { auto c = generate(); c.media = {{validImageReference(1), validImageReference(2)}}; return c; }, pass},
        {"reasoning enabled v1", [] { auto c = generate(); c.reasoning = RuntimeReasoningRequest{true, 1, std::nullopt}; return c; }, pass},
        {"reasoning disabled bare", [] { auto c = generate(); c.reasoning = RuntimeReasoningRequest{false, std::nullopt, std::nullopt}; return c; }, pass},
        {"reasoning enabled without version", [] { auto c = generate(); c.reasoning = RuntimeReasoningRequest{true, std::nullopt, std::nullopt}; return c; }, Case::invalidCommand},
        {"reasoning disabled with version", [] { auto c = generate(); c.reasoning = RuntimeReasoningRequest{false, 1, std::nullopt}; return c; }, Case::invalidCommand},
        {"reasoning disabled with switch", [] { auto c = generate(); c.reasoning = RuntimeReasoningRequest{false, std::nullopt, true}; return c; }, Case::invalidCommand},
        {"reasoning version 0", [] { auto c = generate(); c.reasoning = RuntimeReasoningRequest{true, 0, std::nullopt}; return c; }, Case::invalidCommand},
        {"reasoning on load", [] { auto c = command(Kind::load); c.modelID = "m"; c.revision = revision40; c.reasoning = RuntimeReasoningRequest{false, std::nullopt, std::nullopt}; return c; }, Case::invalidCommand},
        {"brightArc on load", [] { auto c = command(Kind::load); c.modelID = "m"; c.revision = revision40; c.brightArc = RuntimeBrightArcRequest{"{}"}; return c; }, Case::invalidCommand},
        {"brightArc for the pinned model", [] { auto c = generate(); c.modelID = std::string(RuntimeBrightArcRequest::modelID); c.revision = RuntimeBrightArcRequest::revision(); c.brightArc = RuntimeBrightArcRequest{"{}"}; return c; }, pass},
        {"brightArc not canonical", [] { auto c = generate(); c.modelID = std::string(RuntimeBrightArcRequest::modelID); c.revision = RuntimeBrightArcRequest::revision(); c.brightArc = RuntimeBrightArcRequest{"{ }"}; return c; }, Case::invalidCommand},
        {"brightArc thinking agrees with reasoning", [] { auto c = generate(); c.modelID = std::string(RuntimeBrightArcRequest::modelID); c.revision = RuntimeBrightArcRequest::revision(); c.brightArc = RuntimeBrightArcRequest{"{\"enableThinking\":true}"}; c.reasoning = RuntimeReasoningRequest{true, 1, true}; return c; }, pass},
        {"brightArc thinking disagrees with reasoning", [] { auto c = generate(); c.modelID = std::string(RuntimeBrightArcRequest::modelID); c.revision = RuntimeBrightArcRequest::revision(); c.brightArc = RuntimeBrightArcRequest{"{\"enableThinking\":false}"}; c.reasoning = RuntimeReasoningRequest{true, 1, true}; return c; }, Case::invalidCommand},
        {"brightArc for another model", [] { auto c = generate(); c.brightArc = RuntimeBrightArcRequest{"{}"}; return c; }, Case::invalidCommand},
        {"configureModelRetention without keepInMemory", [] { auto c = command(Kind::configureModelRetention); c.modelID = "m"; c.revision = revision40; return c; }, Case::invalidCommand},
        {"configureModelRetention complete", [] { auto c = command(Kind::configureModelRetention); c.modelID = "m"; c.revision = revision40; c.keepInMemory = false; return c; }, pass},
        {"configureExternalMemoryHeadroom 0", [] { auto c = command(Kind::configureExternalMemoryHeadroom); c.externalMemoryHeadroomBytes = 0; return c; }, pass},
        {"configureExternalMemoryHeadroom absent", [] { return command(Kind::configureExternalMemoryHeadroom); }, Case::invalidCommand},
        {"invalidateSessionQueue without session", [] { return command(Kind::invalidateSessionQueue); }, Case::invalidCommand},
        {"cancel carrying a model is not checked", [] { auto c = command(Kind::cancel); c.modelID = ""; return c; }, pass},
        {"load carrying keepInMemory", [] { auto c = command(Kind::load); c.modelID = "m"; c.revision = revision40; c.keepInMemory = true; return c; }, pass},
        {"negotiate", [] { return command(Kind::negotiate); }, pass},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all the failing rows, and
    // the name tells them apart.
    for (const auto& c : cases) EXPECT_EQ(validationOf(c.make()), c.expected) << c.name;
}

// Covers both directions: what encoding leaves out, and which departures in the input decoding
// tolerates or refuses.
TEST(RuntimeCommand, JSONRoundTripAndDecodingRules) {
    RuntimeCommand c = generate();
    c.media = {{validImageReference()}};
    // The switch is set to false rather than left unset, so the comparison after the round trip
    // would notice if false were treated as absent.
    c.reasoning = RuntimeReasoningRequest{true, 2, false};
    c.instructions = "Be brief.";
    // This is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly, so
    // the round trip fails if the number passes through either. It is also far above the 120 GiB
    // limit, which shows that decoding does not apply the range rule.
    c.configuredMemoryBytes = 18446744073709551615ULL;
    const JSON encoded = toJSON(c);
    // Unset optionals must be missing from the object, not written as null.
    EXPECT_FALSE(encoded.contains("brightArc"));
    EXPECT_FALSE(encoded.contains("keepInMemory"));
    EXPECT_EQ(encoded["kind"], "generate");
    EXPECT_EQ(encoded["requestID"], c.requestID.uuidString());
    EXPECT_EQ(decodeJSON<RuntimeCommand>(encoded), c);

    // The unknown key "future" must be ignored and the null modelID must read as unset, so the
    // result equals a bare negotiate command.
    const auto minimal = decodeJSONText<RuntimeCommand>(
        R"({"protocolVersion":16,"requestID":"00000000-0000-0000-0000-000000000009","kind":"negotiate","future":1,"modelID":null})");
    EXPECT_EQ(minimal, command(Kind::negotiate));
    // Kind names are matched with their case: "generate" is what encoding writes, and "Generate"
    // is refused.
    EXPECT_THROW(decodeJSONText<RuntimeCommand>(R"({"protocolVersion":16,"requestID":"00000000-0000-0000-0000-000000000009","kind":"Generate"})"),
                 DecodingError);
    // The same command without protocolVersion must be refused, not given a default version.
    EXPECT_THROW(decodeJSONText<RuntimeCommand>(R"({"requestID":"00000000-0000-0000-0000-000000000009","kind":"negotiate"})"), DecodingError);
    // A negative byte count must fail here. Converted to an unsigned 64-bit value it would wrap to
    // 18446744073709551615, a legal value for the field.
    EXPECT_THROW(decodeJSONText<RuntimeCommand>(
                     R"({"protocolVersion":16,"requestID":"00000000-0000-0000-0000-000000000009","kind":"configureMemory","configuredMemoryBytes":-1})"),
                 DecodingError);
}

// Pins the number 9 to this case. Inserting or reordering cases in a way that renumbers it changes
// the text and fails here. The apostrophe is U+2019, not the ASCII one.
TEST(RuntimeContractError, GenericDescriptionCarriesTheOrdinal) {
    EXPECT_EQ(RuntimeContractError(Case::invalidRequestProgress).description(),
              "The operation couldn\u2019t be completed. (KORVELCore.RuntimeContractError error 9.)");
}
