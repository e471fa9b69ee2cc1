// Reference encoder for the tokenizer tests and the benchmark. Reads one JSON request on stdin:
//   {"fixtures": "<npm folder>", "tokenizer": "<model folder>", "texts": [...],
//    "decode": [[ids], ...], "repeat": <times to encode each text, for timing>}
// and writes {"ids": [[...]], "decoded": [...], "roundTrips": [...], "seconds": <encoding time>}
// to stdout, where roundTrips are the decodings of the ids of each text.
// Special tokens are not added, as the model's prompts are encoded.
"use strict";
const fs = require("fs");
const path = require("path");
const { createRequire } = require("module");

const request = JSON.parse(fs.readFileSync(0, "utf8"));
const fixtureRequire = createRequire(path.join(request.fixtures, "package.json"));
const { Tokenizer } = fixtureRequire("@huggingface/tokenizers");

const readJSON = (name) => JSON.parse(fs.readFileSync(path.join(request.tokenizer, name), "utf8"));
const tokenizer = new Tokenizer(readJSON("tokenizer.json"), readJSON("tokenizer_config.json"));

const repeat = request.repeat || 1;
const started = process.hrtime.bigint();
let ids = [];
for (let round = 0; round < repeat; ++round) {
  ids = (request.texts || []).map((text) => Array.from(tokenizer.encode(text, { add_special_tokens: false }).ids, Number));
}
const seconds = Number(process.hrtime.bigint() - started) / 1e9 / repeat;
const decode = (list) => (list.length ? tokenizer.decode(list, { skip_special_tokens: false }) : "");
const decoded = (request.decode || []).map(decode);
const roundTrips = ids.map(decode);
process.stdout.write(JSON.stringify({ ids, decoded, roundTrips, seconds }));
