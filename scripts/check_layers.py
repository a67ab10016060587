#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Fails when a source under src/ includes a header of a folder its layer may not use.

Usage: check_layers.py LAYERS_TXT SRC_DIR
LAYERS_TXT is the table the build writes (src/CMakeLists.txt): one line per folder,
"folder: allowed folder ...". Every folder holding sources must be in it, so a new folder is
placed in the order before it builds. Prints one line per offending include; exit status 1 when
there is any.
"""

import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def read_table(path):
    table = {}
    for line in Path(path).read_text().splitlines():
        if line.strip():
            folder, _, allowed = line.partition(":")
            table[folder.strip()] = set(allowed.split())
    return table


def main(table_path, src_dir):
    table = read_table(table_path)
    src = Path(src_dir)
    problems = []
    for source in sorted(src.rglob("*")):
        if source.suffix not in (".cpp", ".hpp", ".in") or not source.is_file():
            continue
        folder = source.parent.relative_to(src).as_posix()
        if folder not in table:
            problems.append(f"{source.relative_to(src)}: folder {folder} has no place in the layer order")
            continue
        for included in INCLUDE.findall(source.read_text()):
            target = Path(included).parent.as_posix()
            if "/" not in included or target not in table:
                continue  # a generated header or a header beside the source
            if target not in table[folder]:
                problems.append(f"{source.relative_to(src)}: includes {included}, "
                                f"but {folder} may use only: {' '.join(sorted(table[folder]))}")
    for problem in problems:
        print(problem)
    print(f"{len(problems)} include(s) against the layer order")
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
