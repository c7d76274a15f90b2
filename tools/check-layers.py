#!/usr/bin/python3
"""Checks that the folders under src/ include only the folders below them.

The allowed includes are the "May include" column of the layer table in docs/ARCHITECTURE.md (the
one place they are written down). Every #include of a file under src/ is resolved to the folder
that holds it; an include of another folder that the table does not allow for the including
folder (one pointing up or sideways) fails the check, named by file, line and include.

    tools/check-layers.py [repository]     (python3, standard library only)

A file belongs to the longest folder of the table that holds it, so a subfolder without a row of
its own (src/lm/kernels) is part of its parent's layer; the row `src` holds only the files
directly in src/ (main.cpp). A folder of src/ with sources and no row fails too, so a new folder
is placed in the table before it is used.
"""
import re
import sys
from pathlib import Path

TABLE_DOC = Path("docs/ARCHITECTURE.md")
SECTION = "## Layers"
SOURCE_ENDINGS = {".h", ".hpp", ".cpp", ".cc", ".c", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')
FOLDER = re.compile(r"`(src(?:/[A-Za-z0-9_./-]*)?)`")


def read_table(doc):
    """{folder: set of folders it may include, or None for any}, from the Layers section."""
    rows = {}
    in_section = False
    for number, line in enumerate(doc.read_text(encoding="utf-8").splitlines(), 1):
        if line.startswith("## "):
            in_section = line.strip() == SECTION
            continue
        if not in_section or not line.startswith("|"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3:
            continue
        owner = FOLDER.fullmatch(cells[0])
        if not owner:
            continue  # the header, the rule, or a row for folders outside src/
        folder = owner.group(1).rstrip("/")
        allowed = cells[2]
        if allowed.lower().startswith("any"):
            rows[folder] = None
        else:
            rows[folder] = {m.rstrip("/") for m in FOLDER.findall(allowed)}
        if folder in rows and rows[folder] is not None and folder in rows[folder]:
            raise SystemExit(f"{doc}:{number}: {folder} lists itself")
    if not rows:
        raise SystemExit(f"{doc}: no layer table under '{SECTION}'")
    return rows


def owner_of(path, rows):
    """The table's folder that holds a file (path relative to the repository), or None."""
    folder = path.parent.as_posix()
    if folder == "src":
        return "src" if "src" in rows else None
    best = None
    for candidate in rows:
        if candidate == "src":
            continue
        if folder == candidate or folder.startswith(candidate + "/"):
            if best is None or len(candidate) > len(best):
                best = candidate
    return best


def table_cycle(rows):
    """A cycle among the table's allowed includes, as a list of folders, or None."""
    state = {}
    trail = []

    def visit(folder):
        state[folder] = "open"
        trail.append(folder)
        for below in sorted(rows.get(folder) or ()):
            if below not in rows:
                continue
            if state.get(below) == "open":
                return trail[trail.index(below):] + [below]
            if below not in state:
                found = visit(below)
                if found:
                    return found
        trail.pop()
        state[folder] = "done"
        return None

    for folder in sorted(rows):
        if folder not in state:
            found = visit(folder)
            if found:
                return found
    return None


def main():
    repo = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent).resolve()
    doc = repo / TABLE_DOC
    rows = read_table(doc)
    problems = []

    for folder, allowed in sorted(rows.items()):
        if not (repo / folder).is_dir():
            problems.append(f"{TABLE_DOC}: the layer table names {folder}, which does not exist")
        for below in sorted(allowed or ()):
            if below not in rows:
                problems.append(f"{TABLE_DOC}: {folder} may include {below}, which has no row of its own")
    cycle = table_cycle(rows)
    if cycle:
        problems.append(f"{TABLE_DOC}: the allowed includes go round in a circle: {' -> '.join(cycle)}")

    src = repo / "src"
    checked = 0
    for file in sorted(p for p in src.rglob("*") if p.is_file() and p.suffix in SOURCE_ENDINGS):
        relative = file.relative_to(repo)
        owner = owner_of(relative, rows)
        if owner is None:
            problems.append(f"{relative}: its folder {relative.parent.as_posix()} has no row in the layer "
                            f"table of {TABLE_DOC}")
            continue
        checked += 1
        allowed = rows[owner]
        with file.open(encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                name = match.group(1)
                target = src / name
                if not target.is_file():
                    target = file.parent / name
                    if not target.is_file():
                        continue  # a system, Qt or generated header
                target_owner = owner_of(target.resolve().relative_to(repo), rows)
                if target_owner is None or target_owner == owner:
                    continue
                if allowed is None or target_owner in allowed:
                    continue
                problems.append(f"{relative}:{number}: {line.strip()} reaches {target_owner}, which {owner} may "
                                f"not include (see the layer table in {TABLE_DOC})")

    for problem in problems:
        print(problem)
    if problems:
        print(f"check-layers: {len(problems)} problem(s)")
        return 1
    print(f"check-layers: {checked} files under src/ include only the folders below them")
    return 0


if __name__ == "__main__":
    sys.exit(main())
