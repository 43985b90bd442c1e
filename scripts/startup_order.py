"""Writes the startup order from the program's symbols and callgrind runs of its commands:
startup_order.py [--apart-from LABEL] DEFINED OUT RUN..., DEFINED being `address name` lines of the program's
functions and the runs in the order their code is to take, each RUN.out beside a RUN.label naming its command.
With --apart-from, a "#### apart" line goes before the functions of the run labelled LABEL and of the runs
after it: the link maps the code above that line on its own."""
import collections
import os
import re
import sys

args = sys.argv[1:]
apart_from = None
if args[:1] == ["--apart-from"]:
    apart_from, args = args[1], args[2:]
defined, out, runs = args[0], args[1], args[2:]
# Names at one address are one function: a constructor or destructor and its alias, whose section is
# named after only one of them. A clone the compiler made (".constprop.0", ".isra.0", ".part.0") is listed
# under the name of the function it was made from, which the link script matches with any such suffix:
# the suffixes change with the compiler and its choices. Cold parts (".cold") stay where they are.
CLONE = re.compile(r"\.(constprop|isra|part|lto_priv)\.\d+.*$")
aliases = collections.defaultdict(set)
address_of = {}
for line in open(defined):
    address, name = line.split()
    if name.endswith(".cold"):
        continue
    aliases[address].add(CLONE.sub("", name))
    address_of[name] = address
# Each function goes with the first run that needs it: a command early in the list finds all its code in
# one place, a later one most of it.
first_run = {}
for index, path in enumerate(runs):
    for line in open(path, errors="replace"):
        match = re.match(r"c?fn=\(\d+\) (\S+)$", line.rstrip("\n"))
        if match and match.group(1) in address_of:
            first_run.setdefault(address_of[match.group(1)], index)
labels = []
for path in runs:
    label_path = os.path.splitext(path)[0] + ".label"
    labels.append(open(label_path).read().strip() if os.path.exists(label_path) else os.path.basename(path))
order = sorted(first_run, key=lambda address: (first_run[address], address))
written = set()
with open(out, "w") as f:
    f.write("# Functions zarvoctl runs, grouped by the first command that runs them; written by\n"
            "# scripts/startup-order.sh. An optimisation only: a name not found is skipped.\n")
    group = None
    apart = labels.index(apart_from) if apart_from is not None else None
    for address in order:
        if first_run[address] != group:
            if apart is not None and first_run[address] >= apart and (group is None or group < apart):
                f.write("#### apart: the code above is mapped on its own\n")
            group = first_run[address]
            f.write(f"## {labels[group]}\n")
        for name in sorted(aliases[address] - written):
            f.write(name + "\n")
            written.add(name)
print(f"{out}: {len(order)} functions from {len(runs)} runs")
