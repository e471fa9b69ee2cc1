"""Reference decoder and resizer for the media tests: the Python imaging library of the
distribution.

stdin: {"tasks": [
    {"op": "decode", "input": path, "output": path, "transpose": bool},
    {"op": "resize", "input": path, "size": [w, h], "to": [w, h], "output": path}]}
  decode: the first frame of the file as RGBA bytes, turned upright by its EXIF orientation when
          "transpose" is set; resize: raw RGB bytes resized with the BICUBIC filter, as RGB bytes.
stdout: [{"width": w, "height": h} | {"error": text}, ...], one per task.
"""
import json
import sys

from PIL import Image, ImageOps


def decode(task):
    with Image.open(task["input"]) as image:
        image.seek(0)
        image.load()
        if task.get("transpose"):
            image = ImageOps.exif_transpose(image)
        rgba = image.convert("RGBA")
    with open(task["output"], "wb") as out:
        out.write(rgba.tobytes())
    return {"width": rgba.width, "height": rgba.height}


def resize(task):
    with open(task["input"], "rb") as source:
        image = Image.frombytes("RGB", tuple(task["size"]), source.read())
    resized = image.resize(tuple(task["to"]), Image.Resampling.BICUBIC)
    with open(task["output"], "wb") as out:
        out.write(resized.tobytes())
    return {"width": resized.width, "height": resized.height}


def main():
    request = json.load(sys.stdin)
    results = []
    for task in request["tasks"]:
        try:
            results.append(decode(task) if task["op"] == "decode" else resize(task))
        except Exception as error:  # reported per task, so one bad file does not hide the rest
            results.append({"error": f"{type(error).__name__}: {error}"})
    json.dump(results, sys.stdout)


main()
