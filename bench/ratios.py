"""Prints the medians of one hyperfine export with their ratios to find (-printf, or -inum where
the run has no -printf), to fdfind and, for the walk on all CPUs and on two, to the probe on as
many, and to the baseline build on as many where the run has one.

  ratios.py RESULTS.json CPUS
"""
import json
import sys

runs = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
cpus = sys.argv[2]
finder = "find-enumerate" if "find-enumerate" in runs else "find-inum"
find, fd = runs[finder], runs["fdfind-j" + cpus]
probe = {f"marrowby-{cpus}cpu": runs.get(f"orderedprobe-{cpus}cpu"),
         "marrowby-2cpu": runs.get("orderedprobe-2cpu")}
baseline = {f"marrowby-{cpus}cpu": runs.get(f"baseline-{cpus}cpu"),
            "marrowby-2cpu": runs.get("baseline-2cpu")}
against_find = {"find-enumerate": "to find -printf", "find-inum": "to find -inum"}[finder]
print(f"{'command':<22}{'median':>12}{against_find:>18}{'to fdfind':>12}{'to probe':>10}{'to baseline':>13}")
for name, median in runs.items():
    against = f"{median / probe[name]:>10.2f}" if probe.get(name) else f"{'':>10}"
    if baseline.get(name):
        against += f"{median / baseline[name]:>13.2f}"
    print(f"{name:<22}{median * 1000:>10.1f}ms{median / find:>18.2f}{median / fd:>12.2f}{against}")
