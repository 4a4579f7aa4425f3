"""The README and the guides as a reader follows them: every relative link
and image points at a file of the tree (and a #anchor into a Markdown file
at one of its headings), and every command of the README's code blocks is
there to run: a script of the tree, a program the build makes (in the
folder scripts/run.sh builds into), or a tool of a package run.sh installs;
and every part of the programs that the build leaves out when a package is
missing (tools/CMakeLists.txt names it: "(Debian: PKG)") has that package
installed by run.sh, since the README shows them all after its one command,
and named in docs/building.md.

Usage: links_test.py [SOURCE_DIR [BIN_DIR]]
  SOURCE_DIR defaults to the tree this file is in; BIN_DIR, the folder of
  the built programs, to SOURCE_DIR/build/release/bin (what run.sh builds).
"""
import glob
import os
import re
import shlex
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(HERE))
BIN = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(SOURCE, "build", "release", "bin")

# Commands of other packages that the README may show, and the Debian
# package that provides each: run.sh must install it.
TOOLS = {"oscdump": "liblo-tools"}
# Words that are no command of their own.
SHELL_WORDS = {"cd"}

FENCE = re.compile(r"^(```|~~~)(\w*)\s*$")
LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
INLINE_CODE = re.compile(r"`[^`]*`")

failures = []


def fail(what):
    failures.append(what)
    print(f"FAIL: {what}", file=sys.stderr)


def split_markdown(text):
    """(prose lines with their numbers, code blocks as (language, first line number, lines))."""
    prose, blocks, block = [], [], None
    for number, line in enumerate(text.splitlines(), 1):
        fence = FENCE.match(line)
        if block is None and fence:
            block = (fence.group(2), number + 1, [])
        elif block is not None and line.startswith(("```", "~~~")):
            blocks.append(block)
            block = None
        elif block is not None:
            block[2].append(line)
        else:
            prose.append((number, line))
    return prose, blocks


def slug(heading):
    """The anchor GitHub gives a heading: lower case, punctuation dropped
    (hyphens and underscores kept), spaces as hyphens."""
    text = re.sub(r"[`*]", "", heading.strip().lower())
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    prose, _ = split_markdown(open(path, encoding="utf-8").read())
    seen, out = {}, set()
    for _, line in prose:
        m = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if m:
            base = slug(m.group(1))
            n = seen.get(base, 0)
            out.add(base if n == 0 else f"{base}-{n}")
            seen[base] = n + 1
    return out


def check_links(path):
    rel = os.path.relpath(path, SOURCE)
    prose, _ = split_markdown(open(path, encoding="utf-8").read())
    for number, line in prose:
        for target in LINK.findall(INLINE_CODE.sub("", line)):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # http:, https:, mailto: are not the tree's
            file_part, _, anchor = target.partition("#")
            where = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) if file_part else path
            if not os.path.exists(where):
                fail(f"{rel}:{number}: {target}: no such file {os.path.relpath(where, SOURCE)}")
            elif anchor and where.endswith(".md") and anchor not in anchors(where):
                fail(f"{rel}:{number}: {target}: no heading #{anchor} in {os.path.relpath(where, SOURCE)}")


def installed_by_run_sh():
    text = open(os.path.join(SOURCE, "scripts", "run.sh"), encoding="utf-8").read()
    packages = set()
    for m in re.finditer(r"need_packages((?:[^\n]*\\\n)*[^\n]*)", text):
        packages.update(m.group(1).replace("\\\n", " ").split())
    folders = set(re.findall(r"-B\s+(\S+)", text))
    return packages, folders


def check_commands(path):
    rel = os.path.relpath(path, SOURCE)
    packages, run_folders = installed_by_run_sh()
    _, blocks = split_markdown(open(path, encoding="utf-8").read())
    for language, first, lines in blocks:
        if language not in ("sh", "bat"):
            continue
        for offset, line in enumerate(lines):
            where = f"{rel}:{first + offset}"
            line = re.sub(r"\s#.*$", "", line).strip()
            if not line or line.startswith("#"):
                continue
            words = shlex.split(line, posix=True)
            command = words[0]
            if command in SHELL_WORDS:
                continue
            program = re.match(r"^(?:(build/[^/]+)/bin/)?(trackosc[\w-]*?)(?:\.exe)?$", command)
            if program:
                folder, name = program.groups()
                if folder and folder not in run_folders:
                    fail(f"{where}: {command}: scripts/run.sh builds into {sorted(run_folders)}, not {folder}")
                if not os.path.exists(os.path.join(BIN, name)):
                    fail(f"{where}: {command}: the build makes no program {name} (looked in {BIN})")
            elif "/" in command:
                if not os.path.isfile(os.path.join(SOURCE, command)):
                    fail(f"{where}: {command}: no such script in the tree")
            elif command in TOOLS:
                if TOOLS[command] not in packages:
                    fail(f"{where}: {command}: scripts/run.sh does not install {TOOLS[command]}")
            else:
                fail(f"{where}: {command}: neither the tree's nor a known tool (TOOLS in {os.path.basename(__file__)})")
            # Files of the tree the command names (examples, maps).
            for word in words[1:]:
                if re.match(r"^(examples|docs|scripts|tests)/", word) and not os.path.exists(os.path.join(SOURCE, word)):
                    fail(f"{where}: {word}: no such file in the tree")


def check_optional_parts():
    cmake = open(os.path.join(SOURCE, "tools", "CMakeLists.txt"), encoding="utf-8").read()
    building = open(os.path.join(SOURCE, "docs", "building.md"), encoding="utf-8").read()
    packages, _ = installed_by_run_sh()
    named = re.findall(r"\(Debian: ([a-z0-9.+-]+)\)", cmake)
    if not named:
        fail("tools/CMakeLists.txt: no \"(Debian: PKG)\" for the parts it can leave out")
    for package in sorted(set(named)):
        if package not in packages:
            fail(f"scripts/run.sh: does not install {package}, without which tools/CMakeLists.txt leaves a part out")
        if f"`{package}`" not in building:
            fail(f"docs/building.md: does not name `{package}`, without which tools/CMakeLists.txt leaves a part out")


def main():
    pages = [os.path.join(SOURCE, "README.md")] + sorted(glob.glob(os.path.join(SOURCE, "docs", "*.md")))
    for page in pages:
        check_links(page)
    check_commands(pages[0])
    check_optional_parts()
    if failures:
        print(f"{len(failures)} checks failed", file=sys.stderr)
        sys.exit(1)
    print(f"all links of {len(pages)} pages and the README's commands are there")


if __name__ == "__main__":
    main()
