#!/usr/bin/python3
"""Prints the built-in table of a git revision as "name<TAB>expression" lines, for
bench_detection --baseline: compare today's expressions with those of REV in one run.

Run: python3 bench/builtin_table_at.py REV > /tmp/table.tsv
"""
import re
import subprocess
import sys

source = subprocess.run(["git", "show", "%s:core/src/scanner/builtin_patterns.cpp" % sys.argv[1]],
                        check=True, capture_output=True, text=True).stdout
for name, regex in re.findall(r'BuiltinRow\{"((?:[^"\\]|\\.)*)", R"re\((.*?)\)re"', source):
    print("%s\t%s" % (name, regex))
