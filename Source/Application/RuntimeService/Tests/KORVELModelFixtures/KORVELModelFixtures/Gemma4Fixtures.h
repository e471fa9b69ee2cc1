#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "KORVELModels/TokenizerLoader.h"

namespace korvel::models::fixtures {

// The special tokens of Gemma 4 checkpoints by id: turn markers and the image, audio and video
// markers and placeholders.
const std::map<std::int32_t, std::string>& gemma4SpecialTokens();

// A Gemma 4 tokenizer for tests: the Gemma 3 fixture tokenizer (a vocabulary of 262,144) with its
// entries at the ids of `gemma4SpecialTokens` renamed to the Gemma 4 texts (special tokens, matched
// whole in text), "<turn|>" as its end token, and a small chat template in the shape of the Gemma
// 4 template: "<bos>", then per message "<|turn>ROLE\n" ("model" for the assistant), the text
// trimmed (a typed-content list writes "<|image|>", "<|video|>" or "<|audio|>" per media part and
// the text of its text parts), "<turn|>\n", and "<|turn>model\n" to prompt the answer.
//
// The folder holding tokenizer.json, tokenizer_config.json and chat_template.jinja, written once
// per process (on first use, from any thread) and removed when the process ends. Needs the
// fixtures folder (`fixturesConfigured`).
const std::filesystem::path& gemma4TokenizerFolder();

// A tokenizer loader that gives that tokenizer, parsed once per process, whatever folder it is
// asked for.
const TokenizerLoader& sharedGemma4TokenizerLoader();

}  // namespace korvel::models::fixtures
