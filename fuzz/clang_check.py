#!/usr/bin/env python3
"""Compiles sources with clang (syntax only) as the normal build compiles them with g++.

The fuzz targets are built with clang (scripts/fuzz), the rest of the tree with g++: code g++
accepts and clang refuses would otherwise be seen only when someone fuzzes. This takes each
source under the given folders from the build's compile_commands.json and checks it with clang,
with the flags scripts/fuzz gives (libstdc++ 12's <expected> needs clang to state concepts).

Usage: clang_check.py BUILD_DIR SOURCE_DIR CLANG JOBS FOLDER...   (folders relative to SOURCE_DIR)
Exit status 0 when every source compiles, 1 otherwise (each failing source's errors printed).
"""
import concurrent.futures
import json
import os
import shlex
import shutil
import subprocess
import sys

# As scripts/fuzz compiles; warnings are not looked at (clang warns about things g++ does not).
CLANG_FLAGS = ["-D__cpp_concepts=202002L", "-fsyntax-only", "-w"]


def clang_command(entry, clang):
    args = entry.get("arguments") or shlex.split(entry["command"])
    out = [clang]
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-Werror") or a == entry["file"]:
            continue
        # clang 16 knows C++23 by its draft name.
        out.append("-std=c++2b" if a == "-std=c++23" else a)
    return out + CLANG_FLAGS + [entry["file"]]


def main():
    if len(sys.argv) < 6:
        print(__doc__, file=sys.stderr)
        return 2
    build, source, clang, jobs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    folders = [os.path.join(os.path.realpath(source), f.strip("/")) + os.sep for f in sys.argv[5:]]
    if not shutil.which(clang):
        print(f"{clang} is not installed (scripts/install-deps installs it)", file=sys.stderr)
        return 1
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    chosen = {}
    for e in entries:
        path = os.path.realpath(os.path.join(e.get("directory", ""), e["file"]))
        if any(path.startswith(folder) for folder in folders):
            chosen.setdefault(path, e)  # a source built for two targets is checked once
    if not chosen:
        print("no sources under " + " ".join(sys.argv[5:]) + " in compile_commands.json", file=sys.stderr)
        return 1

    def check(path):
        e = chosen[path]
        r = subprocess.run(clang_command(e, clang), cwd=e.get("directory") or None, capture_output=True, text=True)
        return path, r.returncode, r.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        for path, code, err in pool.map(check, sorted(chosen)):
            if code != 0:
                failed += 1
                print(f"--- {os.path.relpath(path, source)} does not compile with {clang}:\n{err}")
    print(f"{len(chosen) - failed} of {len(chosen)} sources compile with {clang}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
