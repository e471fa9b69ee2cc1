/*
 * Compiles a pattern once with PCRE2, then finds one match per call. The constructor records
 * whether JIT code exists, and matching picks its engine from that. Matching changes only scratch
 * memory owned by the calling thread, so several threads can use one pattern. The caller's loop
 * passes the end of each match back as the next start and steps over empty matches by one whole
 * character.
 */
#include "KORVELTokenizers/RegexPattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "KORVELTokenizers/KORVELTokenizerError.h"

namespace korvel::tokenizers {

struct RegexPattern::Compiled {
    pcre2_code* code = nullptr;
    bool jit = false;
};

namespace {

// One match-data block and JIT stack per thread: matching must not allocate per call. The stack
// grows to 8 MiB so long runs of one character class (megabytes of spaces) still match.
struct MatchData {
    // One offset pair is enough because only the bounds of the whole match are read. A pattern
    // with capture groups then returns 0 instead of a count, so `next` must treat only negative
    // results as failures.
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    MatchData() { pcre2_jit_stack_assign(context, nullptr, stack); }
    ~MatchData() {
        pcre2_match_context_free(context);
        pcre2_jit_stack_free(stack);
        pcre2_match_data_free(data);
    }
};

MatchData& threadMatchData() {
    thread_local MatchData matchData;
    return matchData;
}

}  // namespace

RegexPattern::RegexPattern(std::string_view pattern) : compiled_(std::make_unique<Compiled>()) {
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                    PCRE2_UTF | PCRE2_UCP, &errorCode, &errorOffset, nullptr);
    if (!compiled_->code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(errorCode, message, sizeof message);
        throw KORVELTokenizerError(KORVELTokenizerError::Kind::invalidConfiguration,
                                   "the pattern \"" + std::string(pattern) + "\" does not compile (" +
                                       reinterpret_cast<const char*>(message) + ")");
    }
    // A nonzero result is no error here; the pattern then runs through the PCRE2 interpreter.
    compiled_->jit = pcre2_jit_compile(compiled_->code, PCRE2_JIT_COMPLETE) == 0;
}

RegexPattern::~RegexPattern() {
    if (compiled_ && compiled_->code) pcre2_code_free(compiled_->code);
}

// Takes the whole text plus an offset, not a substring, so look-behind sees what precedes `start`
// and the offsets count from the beginning of `text`.
bool RegexPattern::next(std::string_view text, std::size_t start, std::pair<std::size_t, std::size_t>& match) const {
    MatchData& matchData = threadMatchData();
    pcre2_match_data* data = matchData.data;
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    // The callers validate UTF-8 once for the whole text, so each match skips the check.
    const int result = compiled_->jit
                           ? pcre2_jit_match(compiled_->code, subject, text.size(), start, PCRE2_NO_UTF_CHECK, data, matchData.context)
                           : pcre2_match(compiled_->code, subject, text.size(), start, PCRE2_NO_UTF_CHECK, data, matchData.context);
    if (result < 0) {
        if (result == PCRE2_ERROR_NOMATCH) return false;
        throw KORVELTokenizerError(KORVELTokenizerError::Kind::invalidConfiguration,
                                   "a pre-tokenizer pattern failed while matching (PCRE2 error " + std::to_string(result) + ")");
    }
    const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
    match = {vector[0], vector[1]};
    return true;
}

std::size_t RegexPattern::advancePastEmpty(std::string_view text, std::size_t position) {
    // Going one past the size ends the loop in `forEachMatch`; the size itself would yield the
    // same empty match at the end forever.
    if (position >= text.size()) return text.size() + 1;
    // Continuation bytes are skipped so the next match starts on a character: in "é" (C3 A9),
    // position 0 becomes 1, then 2.
    ++position;
    while (position < text.size() && (static_cast<unsigned char>(text[position]) & 0xC0) == 0x80) ++position;
    return position;
}

}  // namespace korvel::tokenizers
