"""Writes the startup order from the program's symbols and callgrind runs of its commands:
startup_order.py DEFINED OUT RUN..., DEFINED being `address name` lines of the program's functions and the
runs in the order their code is to take."""
import collections
import re
import sys

defined, out, runs = sys.argv[1], sys.argv[2], sys.argv[3:]
# Names at one address are one function: a constructor or destructor and its alias, whose section is
# named after only one of them.
aliases = collections.defaultdict(list)
address_of = {}
for line in open(defined):
    address, name = line.split()
    aliases[address].append(name)
    address_of[name] = address
# Each function goes with the first run that needs it: a command early in the list finds all its code in
# one place, a later one most of it.
first_run = {}
for index, path in enumerate(runs):
    for line in open(path, errors="replace"):
        match = re.match(r"c?fn=\(\d+\) (\S+)$", line.rstrip("\n"))
        if match and match.group(1) in address_of:
            first_run.setdefault(address_of[match.group(1)], index)
order = sorted(first_run, key=lambda address: (first_run[address], address))
with open(out, "w") as f:
    f.write("# Functions zarvoctl runs, grouped by the first command that runs them; written by\n"
            "# scripts/startup-order.sh.\n")
    for address in order:
        f.writelines(name + "\n" for name in sorted(aliases[address]))
print(f"{out}: {len(order)} functions from {len(runs)} runs")
