#!/usr/bin/env python3
"""Fails when a module of src/ or tools/ includes a module it must not.

A module is a folder of src/ (src/agent/ counts one module per sub-folder, main.cpp is
the module "agent") or of tools/. include_rules.txt beside this script names, for each
module, the modules directly below it; a module may include its own folder and every
module reachable downwards from it. The rules themselves must not form a loop.
"""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RULES = Path(__file__).resolve().parent / "include_rules.txt"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}


def read_rules(path):
    below = {}
    for number, line in enumerate(path.read_text().splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        name, sep, rest = line.partition(":")
        if not sep or not name.strip():
            sys.exit(f"{path.name}:{number}: expected 'module: module module ...'")
        below[name.strip()] = rest.split()
    for name, targets in below.items():
        for target in targets:
            if target not in below:
                sys.exit(f"{path.name}: {name} names {target}, which has no line of its own")
    return below


def find_loop(below):
    state = {}

    def visit(name, trail):
        state[name] = "open"
        for target in below[name]:
            if state.get(target) == "open":
                return trail + [name, target]
            if target not in state:
                loop = visit(target, trail + [name])
                if loop:
                    return loop
        state[name] = "done"
        return None

    for name in below:
        if name not in state:
            loop = visit(name, [])
            if loop:
                return loop
    return None


def reachable(below):
    allowed = {}
    for name in below:
        seen, todo = {name}, [name]
        while todo:
            for target in below[todo.pop()]:
                if target not in seen:
                    seen.add(target)
                    todo.append(target)
        allowed[name] = seen
    return allowed


def module_of(relative):
    """The module a path below the root belongs to, or None outside src/ and tools/."""
    parts = relative.parts
    if len(parts) < 3 or parts[0] not in ("src", "tools"):
        return None
    if parts[0] == "tools":
        return f"tools/{parts[1]}"
    if parts[1] == "agent":
        return "agent" if len(parts) == 3 else f"agent/{parts[2]}"
    return parts[1]


def included_module(source, name):
    """The module an include names: a path under src/, or a file of a tools/ folder."""
    local = source.parent / name
    if local.is_file():
        return module_of(local.relative_to(ROOT))
    under_src = ROOT / "src" / name
    if under_src.is_file():
        return module_of(under_src.relative_to(ROOT))
    for folder in sorted((ROOT / "tools").iterdir()):
        if (folder / name).is_file():
            return module_of((folder / name).relative_to(ROOT))
    return None  # a system or generated header


def main():
    below = read_rules(RULES)
    loop = find_loop(below)
    if loop:
        sys.exit(f"{RULES.name}: the rules form a loop: {' -> '.join(loop)}")
    allowed = reachable(below)
    problems = []
    for top in ("src", "tools"):
        for source in sorted((ROOT / top).rglob("*")):
            if source.suffix not in SOURCE_SUFFIXES or not source.is_file():
                continue
            relative = source.relative_to(ROOT)
            module = module_of(relative)
            if module is None:
                continue
            if module not in below:
                problems.append(f"{relative}: module {module} has no line in {RULES.name}")
                continue
            for number, line in enumerate(source.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = included_module(source, match.group(1))
                if target is not None and target not in allowed[module]:
                    problems.append(f"{relative}:{number}: {module} may not include {target} ({match.group(1)})")
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) against {RULES.relative_to(ROOT)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
