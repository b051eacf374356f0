#!/usr/bin/env python3
"""Every relative link of README.md and docs/*.md names a file of the
repository, and a #fragment names a heading of the Markdown file it points
to (headings become fragments as the forges render them: lower case, spaces
to hyphens, punctuation dropped). Prints one line per broken link."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1]).resolve()
link = re.compile(r"\]\(([^)\s]+)\)")
heading = re.compile(r"^#{1,6}\s+(.*?)\s*$")


def fragments(path):
    found = set()
    in_code = False
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("```"):
            in_code = not in_code
        match = None if in_code else heading.match(line)
        if match:
            text = re.sub(r"[`*_]", "", match.group(1)).lower()
            found.add(re.sub(r"[^\w\- ]", "", text).replace(" ", "-"))
    return found


def broken_links(document):
    text = document.read_text(encoding="utf-8")
    text = re.sub(r"```.*?```", "", text, flags=re.S)
    for target in link.findall(text):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, fragment = target.partition("#")
        linked = (document.parent / path).resolve() if path else document
        if not linked.exists() or root not in (linked, *linked.parents):
            yield f"{target}: no such file"
        elif fragment and linked.suffix == ".md" and fragment not in fragments(linked):
            yield f"{target}: no heading #{fragment} in {linked.relative_to(root)}"


documents = [root / "README.md", *sorted((root / "docs").glob("*.md"))]
faults = [f"{d.relative_to(root)}: {fault}" for d in documents for fault in broken_links(d)]
print("\n".join(faults) if faults else f"{len(documents)} documents, every link resolves")
sys.exit(1 if faults else 0)
