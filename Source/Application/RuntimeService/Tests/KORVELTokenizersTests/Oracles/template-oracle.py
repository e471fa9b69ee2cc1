"""Reference renderer for the chat-template tests.

Renders a template the way chat templates are rendered in practice: an immutable sandbox with
trim_blocks and lstrip_blocks, the loop-controls extension, `tojson` as JSON dumping without key
sorting or HTML escaping, and `raise_exception`. The special tokens of tokenizer_config.json are
variables, as are the request's extra variables.

stdin: {"template": str, "config": {...} | null, "cases": [{"messages", "tools",
        "add_generation_prompt", "context", "template" (optional, replaces the shared one)}]}
stdout: [{"text": str} | {"error": str}, ...]
"""
import json
import sys

import jinja2
from jinja2.sandbox import ImmutableSandboxedEnvironment


def raise_exception(message):
    raise jinja2.exceptions.TemplateError(message)


def tojson(value, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
    return json.dumps(value, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)


def special_tokens(config):
    found = {}
    for key in ("bos_token", "eos_token", "unk_token", "pad_token", "sep_token", "cls_token", "mask_token"):
        value = (config or {}).get(key)
        if isinstance(value, dict):
            value = value.get("content")
        if isinstance(value, str):
            found[key] = value
    additional = (config or {}).get("additional_special_tokens")
    if isinstance(additional, list):
        found["additional_special_tokens"] = [
            item.get("content") if isinstance(item, dict) else item for item in additional
        ]
    return found


def main():
    request = json.load(sys.stdin)
    environment = ImmutableSandboxedEnvironment(
        trim_blocks=True, lstrip_blocks=True, extensions=["jinja2.ext.loopcontrols"]
    )
    environment.filters["tojson"] = tojson
    environment.globals["raise_exception"] = raise_exception
    shared = environment.from_string(request["template"]) if request.get("template") is not None else None
    results = []
    for case in request["cases"]:
        try:
            template = environment.from_string(case["template"]) if "template" in case else shared
        except Exception as error:
            results.append({"error": str(error)})
            continue
        variables = special_tokens(request.get("config"))
        variables["documents"] = None
        variables.update(case.get("context") or {})
        variables["messages"] = case["messages"]
        variables["tools"] = case.get("tools")
        variables["add_generation_prompt"] = case.get("add_generation_prompt", True)
        try:
            results.append({"text": template.render(**variables)})
        except Exception as error:  # the test compares failure with failure
            results.append({"error": str(error)})
    json.dump(results, sys.stdout, ensure_ascii=False)


main()
