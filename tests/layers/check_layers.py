#!/usr/bin/env python3
"""The layer rule, checked over the whole tree against the build's own layer map.

  check_layers.py <source root> <layers/map.json> <README.md>

The map (cmake/layers.cmake writes it at configuration) lists every target with the layers it
links, its test folders, header-only uses and include folders. Refused:
  - an include path with a ".." component (it walks out of an include root);
  - an include of a project folder that the including file's target does not see: a layer it
    does not link, or a test folder it was not given;
  - a target include folder inside the source tree (only the per-layer and per-test-area roots
    of the build folder are include roots);
  - a layer that links a layer not below it in the README's layer order, or a layer the order
    leaves out.
Exits 1 and prints one line per finding.
"""

import json
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".inc")
ORDER_LINE = re.compile(r"^Layer order: (.+)$", re.MULTILINE)


def includes_of(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1), m.group(2)


def read_order(readme):
    """{top folder: rank} from the README line "Layer order: lib → ... → {config, pages} → ..."."""
    with open(readme, encoding="utf-8") as f:
        m = ORDER_LINE.search(f.read())
    if not m:
        return None
    ranks = {}
    for rank, step in enumerate(m.group(1).split("→")):
        for name in step.strip().strip("{}`").split(","):
            ranks[name.strip().strip("`")] = rank
    return ranks


class Checker:
    def __init__(self, source_root, map_path, readme):
        self.root = os.path.realpath(source_root)
        self.layers_root = os.path.dirname(os.path.realpath(map_path))
        self.binary_root = os.path.dirname(self.layers_root)
        with open(map_path, encoding="utf-8") as f:
            self.targets = json.load(f)
        self.readme = readme
        self.findings = []
        self.project_tops = {
            entry.name for entry in os.scandir(self.root)
            if entry.is_dir() and not entry.name.startswith(".") and entry.name != "build"
        }
        self.providers = {}
        for name, target in self.targets.items():
            if target["layer"]:
                self.providers.setdefault(target["layer"], []).append(name)

    def relative(self, path):
        return os.path.relpath(path, self.root)

    def in_build(self, path):
        real = os.path.realpath(path)
        return real == self.binary_root or real.startswith(self.binary_root + os.sep)

    def in_tree(self, path):
        real = os.path.realpath(path)
        return real.startswith(self.root + os.sep) and not self.in_build(path)

    def layer_owning(self, folder):
        """The layer a folder belongs to: a layer's own folder, or a subfolder of one that the
        layer's build takes in (no CMakeLists.txt of its own on the way), else None."""
        current = folder
        while current:
            if current in self.providers:
                return current
            if os.path.isfile(os.path.join(self.root, current, "CMakeLists.txt")):
                return None
            current = os.path.dirname(current)
        return None

    def layer_files(self, folder):
        """The source files of a layer: its folder's and those of the subfolders it owns."""
        for directory, subdirs, files in os.walk(os.path.join(self.root, folder)):
            subdirs[:] = sorted(d for d in subdirs
                                if self.layer_owning(self.relative(os.path.join(directory, d)))
                                == folder)
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(directory, name)

    def layer_of(self, path):
        """The layer folder a tree file belongs to, or None."""
        return self.layer_owning(os.path.dirname(self.relative(path)))

    def visible(self, target_name):
        target = self.targets[target_name]
        folders = set(target["links"]) | set(target["test_folders"])
        if target["layer"]:
            folders.add(target["layer"])
        return folders, set(target["header_only"])

    def report(self, path, number, text):
        shown = self.relative(path) if self.in_tree(path) else path
        self.findings.append(f"{shown}:{number}: {text}")

    def check_file(self, path, target_name, seen):
        """Checks one file's includes as seen by one target; follows the includes that stay in
        that target's own (non-layer) files."""
        if (path, target_name) in seen or not os.path.isfile(path):
            return
        seen.add((path, target_name))
        folders, header_only = self.visible(target_name)
        for number, _, include in includes_of(path):
            parts = include.split("/")
            if ".." in parts:
                self.report(path, number, f'include "{include}" steps out with ".."')
                continue
            local = os.path.join(os.path.dirname(path), include)
            if parts[0] in self.project_tops and len(parts) > 1:
                folder = "/".join(parts[:-1])
                folder = self.layer_owning(folder) or folder
                if folder not in folders and include not in header_only:
                    self.report(path, number,
                                f'include "{include}": {target_name} does not link or get '
                                f'"{folder}" (it sees: {", ".join(sorted(folders)) or "nothing"})')
                    continue
                resolved = os.path.join(self.root, include)
            elif os.path.isfile(local):
                resolved = local
            else:
                continue
            if self.in_tree(resolved) and self.layer_of(resolved) is None:
                self.check_file(resolved, target_name, seen)

    def check_include_folders(self):
        for name, target in sorted(self.targets.items()):
            for folder in target["include_dirs"]:
                real = os.path.realpath(folder)
                if real.startswith(self.layers_root + os.sep):
                    continue
                if real == self.root or real.startswith(self.root + os.sep):
                    self.findings.append(
                        f"{name}: include folder {folder} is in the source tree; use the "
                        "layer roots (plumora_layer_includes) or plumora_test_folders")

    def check_order(self):
        ranks = read_order(self.readme)
        if ranks is None:
            self.findings.append(f'{self.readme}: no "Layer order: ..." line')
            return
        for name, target in sorted(self.targets.items()):
            if not target["layer"]:
                continue
            top = target["layer"].split("/")[0]
            if top not in ranks:
                self.findings.append(f"{name}: layer {top} is not in the README's layer order")
                continue
            for linked in target["links"]:
                linked_top = linked.split("/")[0]
                if linked_top != top and ranks.get(linked_top, len(ranks)) >= ranks[top]:
                    self.findings.append(
                        f"{name}: layer {top} links {linked}, which the README's layer order "
                        f"does not put below it")

    def run(self):
        seen = set()
        compiled_by = {}
        for name, target in self.targets.items():
            for source in target["sources"]:
                compiled_by.setdefault(os.path.realpath(source), []).append(name)
        # A layer's files as the layer sees them; a source there that only another target
        # compiles (the program's main) as that target sees it.
        for folder, names in sorted(self.providers.items()):
            for path in self.layer_files(folder):
                compiling = compiled_by.get(os.path.realpath(path), [])
                owners = [n for n in compiling if n in names] or compiling or names
                for name in owners:
                    self.check_file(path, name, seen)
        for name, target in sorted(self.targets.items()):
            for source in target["sources"]:
                if self.in_tree(source) and self.layer_of(source) is not None:
                    continue  # checked with its layer
                self.check_file(source, name, seen)
        self.check_include_folders()
        self.check_order()
        return self.findings


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    checker = Checker(*sys.argv[1:])
    findings = checker.run()
    for finding in findings:
        print(finding)
    if findings:
        print(f"layer check: {len(findings)} finding(s)")
        return 1
    print(f"layer check: {len(checker.targets)} targets, no include reaches past its layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
