"""Prints the medians of one hyperfine export, each with its ratio to one of them.

  against.py RESULTS.json REFERENCE [TITLE] [s|ms]
"""
import json
import sys

runs = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
reference = runs[sys.argv[2]]
title = sys.argv[3] if len(sys.argv) > 3 else "to " + sys.argv[2]
scale, unit = (1000, "ms") if len(sys.argv) > 4 and sys.argv[4] == "ms" else (1, "s")
width = max(16, max(len(name) for name in runs) + 2)
print(f"{'command':<{width}}{'median':>12}{title:>{len(title) + 2}}")
for name, median in runs.items():
    print(f"{name:<{width}}{median * scale:>{12 - len(unit)}.{1 if scale > 1 else 2}f}{unit}"
          f"{median / reference:>{len(title) + 2}.2f}")
