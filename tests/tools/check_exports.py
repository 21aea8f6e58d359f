#!/usr/bin/env python3
"""Checks the dynamic symbols of liborlinde against cmake/liborlinde.map.

Every defined dynamic symbol must match one of the map's global names or
patterns (C names directly, C++ names demangled against its extern "C++"
block), no std:: template instance may be exported, and every plain name the
map lists must be exported, so that the list does not keep names the library
no longer has.

usage: check_exports.py LIBRARY MAP
"""
import fnmatch
import re
import subprocess
import sys


def read_map(path):
    text = re.sub(r"/\*.*?\*/", "", open(path).read(), flags=re.S)
    glob = text.split("global:", 1)[1].split("local:", 1)[0]
    cxx_block = re.search(r'extern\s+"C\+\+"\s*{(.*?)}', glob, flags=re.S)
    cxx = [p.strip() for p in cxx_block.group(1).split(";") if p.strip()] if cxx_block else []
    c_part = glob[: cxx_block.start()] if cxx_block else glob
    c = [p.strip() for p in c_part.split(";") if p.strip()]
    return c, cxx


def exported(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                         capture_output=True, text=True).stdout
    names = [line.split()[-1] for line in out.splitlines() if line.strip()]
    # Version nodes nm lists as absolute symbols are not functions or data.
    return [n for n in names if "@" not in n]


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), check=True,
                         capture_output=True, text=True).stdout.splitlines()
    return dict(zip(names, out))


def main():
    library, map_path = sys.argv[1], sys.argv[2]
    c, cxx = read_map(map_path)
    names = exported(library)
    mangled = [n for n in names if n.startswith("_Z")]
    readable = demangle(mangled)
    problems = []
    for n in names:
        if n.startswith("_Z"):
            d = readable[n]
            if "std::" in d.split("(", 1)[0]:
                problems.append("std:: instance exported: " + d)
            elif not any(fnmatch.fnmatchcase(d, p) for p in cxx):
                problems.append("C++ name not in the map: " + d)
        elif not any(fnmatch.fnmatchcase(n, p) for p in c):
            problems.append("name not in the map: " + n)
    plain = set(names)
    for p in c:
        if not any(ch in p for ch in "*?[") and p not in plain:
            problems.append("listed but not exported: " + p)
    for p in problems:
        print(p)
    print("%d exported names, %d problems" % (len(names), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
