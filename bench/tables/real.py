#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
# The tables find_tables gives back on real pages (bench/tables/real_pages.txt), each printed
# beside `pdftotext -layout` of the same page, for a look by eye. A measurement: it never
# fails on the figures.
#
#   bench/tables/real.py --build <build folder> [list] [--width N]
import collections
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    args = sys.argv[1:]
    build, listing, width = None, os.path.join(HERE, "real_pages.txt"), 200
    i = 0
    while i < len(args):
        if args[i] == "--build":
            build, i = args[i + 1], i + 2
        elif args[i] == "--width":
            width, i = int(args[i + 1]), i + 2
        else:
            listing, i = args[i], i + 1
    if not build:
        print("usage: real.py --build <build folder> [list] [--width N]", file=sys.stderr)
        return 2
    exe = os.path.join(build, "bench", "tables_bench")
    pages = []
    with open(listing, encoding="utf-8") as f:
        for line in f:
            line = line.split("#")[0].split()
            if len(line) == 2:
                pages.append((line[0], int(line[1])))
    print(f"Found tables on {len(pages)} real pages, beside pdftotext -layout")
    summary = []
    for pdf, page in pages:
        name = f"{os.path.basename(pdf)} page {page}"
        if not os.path.exists(pdf):
            print(f"== {name}: missing (scripts/install-deps installs the texlive and R manuals)")
            continue
        p = subprocess.run([exe, "show", pdf, str(page)], capture_output=True, text=True, timeout=300)
        try:
            tables = json.loads(p.stdout)
        except ValueError:
            tables = []
        text = subprocess.run(["pdftotext", "-layout", "-f", str(page), "-l", str(page), pdf, "-"], capture_output=True,
                              text=True).stdout.rstrip("\f\n").split("\n")
        found = []
        cells = collections.Counter()
        for n, t in enumerate(tables):
            found.append(f"[table {n + 1}: {len(t.get('rows', []))} rows] " + " | ".join(t.get("columns", [])))
            for r in t.get("rows", []):
                found.append("  " + " | ".join(r.get("cells", [])))
                for c in r.get("cells", []):
                    cells.update(c.split())
            for c in t.get("columns", []):
                cells.update(c.split())
        half = width // 2 - 2
        print(f"== {name}: {len(tables)} tables, {sum(len(t.get('rows', [])) for t in tables)} rows"
              f"{'' if p.returncode == 0 else ' (tables_bench failed)'}")
        print(f"   {'pdftotext -layout':<{half}}  find_tables")
        for k in range(max(len(text), len(found))):
            left = text[k] if k < len(text) else ""
            right = found[k] if k < len(found) else ""
            print(f"   {left[:half]:<{half}}  {right[:half]}")
        summary.append((name, len(tables), sum(len(t.get("rows", [])) for t in tables)))
    print("Real pages: tables and rows found")
    for name, t, r in summary:
        print(f"  {name:<40} {t:>3} tables {r:>4} rows")
    return 0


if __name__ == "__main__":
    sys.exit(main())
