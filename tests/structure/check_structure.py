#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Structure checks of the program's source tree.

    check_structure.py SOURCE_DIR

Reads the C++ files of the program and its tools (app/, scsi/, output/,
report/, platform/, common/, manager/, tools/; never tests/ or a build directory)
and reports, one line each as FILE:LINE: what,

  - extern variables declared in the headers of app/ and scsi/: state that
    every file may reach, where a copy's state belongs in the objects that
    the copy passes along (a constant text counts: it is still a variable
    to link against);
  - calls of exit(), std::exit(), _exit() outside the program's entry files:
    only there may the program decide to end;
  - include cycles: files that come to include themselves, a .cpp and its
    own .h being one node, since a .cpp that includes a header whose .cpp
    includes the first one's header ties the two together just as much;
  - log event texts written by more than one file, or by none: each event
    text has one place that writes it, so that the log, the resumption that
    reads it back and the tools cannot drift apart unseen.

Exits 1 when it reports anything, 2 on a wrong call, else 0.
"""

import os
import re
import sys
from collections import defaultdict

CHECKED_DIRS = ["app", "scsi", "output", "report", "platform", "common", "manager", "tools"]
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
HEADER_SUFFIXES = (".h", ".hpp")

# Headers where no extern variable may be declared.
EXTERN_FREE_DIRS = ["app", "scsi"]

# Where the program may end itself: its entry files, and each tool's file
# that holds the tool's main() (main.cpp, or iscsi-tape's iscsi_tape.cpp).
ENTRY_FILES = {"app/main.cpp", "app/program.cpp"}
TOOLS_DIR = "tools/"
# Single calls allowed elsewhere, by file and function.
ALLOWED_EXITS = {
    # The signal handler ends the program at once on a second signal while
    # the files are being finished: a handler may call only async-signal-safe
    # functions, and _exit is one of them (exit, running atexit handlers and
    # flushing stdio, is not).
    ("app/console/interrupt.cpp", "_exit"),
}

# The log's event texts (the "N x L bytes" run line aside: its text is too
# short to tell apart from other byte counts).
EVENT_TEXTS = [
    "Tapemark hit at block",
    "Medium error hit at block",
    "could not be read whole",
    "truncated to",
    "read again:",
    "read whole; blocks up to that length",
    "Drive went not-ready",
    "End of data hit at",
    "Interrupted by signal",
    "Double tapemark -- stopping",
    "Specified copy count met",
    "Write error -- stopping",
    "Lost to the write error",
    "Finished reading at",
]

# More elementary cycles than this in one tangle are counted, not listed.
MAX_CYCLES_LISTED = 100


# ---- reading C++ -----------------------------------------------------------


def _token_start(text, i):
    """Start of the identifier or number that ends just before text[i]."""
    while i > 0 and (text[i - 1].isalnum() or text[i - 1] in "_'."):
        i -= 1
    return i


def blank_source(text):
    """Two copies of a C++ source text with the same lines and columns: one
    with the comments blanked, one with the comments and the contents of
    string and character literals blanked (their quotes kept)."""
    no_comments = list(text)
    code = list(text)
    i, n = 0, len(text)

    def blank(copy, a, b):
        for k in range(a, b):
            if copy[k] != "\n":
                copy[k] = " "

    while i < n:
        c = text[i]
        if c == "/" and text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            blank(no_comments, i, end)
            blank(code, i, end)
            i = end
        elif c == "/" and text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            blank(no_comments, i, end)
            blank(code, i, end)
            i = end
        elif c == '"':
            start = _token_start(text, i)
            prefix = text[start:i]
            if prefix in ("R", "u8R", "uR", "UR", "LR"):
                open_paren = text.find("(", i)
                delimiter = text[i + 1 : open_paren]
                end = text.find(")" + delimiter + '"', open_paren)
                end = n if end < 0 else end + len(delimiter) + 2
            else:
                end = i + 1
                while end < n and text[end] not in '"\n':
                    end += 2 if text[end] == "\\" else 1
                end = min(end + 1, n)
            blank(code, i + 1, end - 1)
            i = end
        elif c == "'":
            start = _token_start(text, i)
            if start < i and text[start].isdigit():
                i += 1  # a digit separator: 500'000
                continue
            end = i + 1
            while end < n and text[end] not in "'\n":
                end += 2 if text[end] == "\\" else 1
            end = min(end + 1, n)
            blank(code, i + 1, end - 1)
            i = end
        else:
            i += 1
    return "".join(no_comments), "".join(code)


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


class Source:
    def __init__(self, root, path):
        self.path = path  # relative to the root, with /
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            self.text = f.read()
        self.no_comments, self.code = blank_source(self.text)


def read_tree(root):
    sources = []
    for top in CHECKED_DIRS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith("build"))
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    rel = os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")
                    sources.append(Source(root, rel))
    return sources


# ---- the checks ------------------------------------------------------------


def extern_variables(sources):
    problems = []
    for s in sources:
        if s.path.split("/")[0] not in EXTERN_FREE_DIRS or not s.path.endswith(HEADER_SUFFIXES):
            continue
        for m in re.finditer(r"\bextern\b", s.code):
            rest = s.code[m.end() :]
            linkage = re.match(r'\s*"\s*"\s*', rest)  # extern "C" (its text blanked)
            if linkage:
                rest = rest[linkage.end() :]
                if rest.startswith("{"):
                    continue  # a block of C declarations: its functions are not ours to judge here
            if re.match(r"\s*template\b", rest):
                continue
            end = rest.find(";")
            declaration = " ".join(rest[: end if end >= 0 else len(rest)].split())
            if "(" in declaration and not re.search(r"\(\s*[*&]", declaration):
                continue  # a function
            pointer = re.search(r"\(\s*[*&]\s*([A-Za-z_]\w*)\s*\)", declaration)
            names = re.findall(r"([A-Za-z_]\w*)\s*(?:\[[^\]]*\]\s*)*(?:=.*)?$", declaration)
            name = pointer.group(1) if pointer else names[0] if names else declaration
            what = "extern variable " + name
            if re.match(r"const\b|constexpr\b", declaration) or re.search(r"\bconst\s+char\b", declaration):
                what += " (a constant, but still a variable every file can reach)"
            problems.append("%s:%d: %s" % (s.path, line_of(s.code, m.start()), what))
    return problems


EXIT_CALL = re.compile(r"(std\s*::\s*|::\s*)?\b(exit|_exit|_Exit|quick_exit)\s*\(")


def is_entry_file(s):
    if s.path in ENTRY_FILES:
        return True
    return s.path.startswith(TOOLS_DIR) and re.search(r"\bint\s+main\s*\(", s.code) is not None


def exit_calls(sources):
    problems = []
    for s in sources:
        if is_entry_file(s):
            continue
        for m in EXIT_CALL.finditer(s.code):
            before = s.code[: m.start()].rstrip()
            if before.endswith((".", "->")):
                continue  # a member function of that name
            if m.group(1) and m.group(1).startswith("::") and re.search(r"\w$", before):
                continue  # another namespace's function of that name: other::exit
            if (s.path, m.group(2)) in ALLOWED_EXITS:
                continue
            call = (m.group(1) or "").replace(" ", "") + m.group(2)
            problems.append(
                "%s:%d: %s() outside the program's entry files" % (s.path, line_of(s.code, m.start()), call)
            )
    return problems


def node_of(path):
    """A .cpp and its own .h are one node: the path without its suffix."""
    return os.path.splitext(path)[0]


def include_graph(sources):
    """node -> {node it includes: [(file, line, included path)]}."""
    known = {s.path for s in sources}
    graph = defaultdict(lambda: defaultdict(list))
    for s in sources:
        graph[node_of(s.path)]
        for m in re.finditer(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', s.no_comments, re.M):
            target = m.group(1)
            if target not in known:
                beside = os.path.normpath(os.path.join(os.path.dirname(s.path), target)).replace(os.sep, "/")
                if beside not in known:
                    continue  # generated, or not part of the checked tree
                target = beside
            a, b = node_of(s.path), node_of(target)
            if a != b:
                graph[a][b].append((s.path, line_of(s.no_comments, m.start()), target))
    return graph


def tangles(graph):
    """The strongly connected components with more than one node (Tarjan)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    sys.setrecursionlimit(max(10000, sys.getrecursionlimit()))
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return sorted(found)


def elementary_cycles(graph, component, limit):
    """The cycles through the nodes of `component`, each once, starting at its
    smallest node; at most `limit` of them, and how many there are."""
    members = set(component)
    cycles, total = [], 0
    for start_at, start in enumerate(component):
        allowed = set(component[start_at:])
        path, on_path = [start], {start}

        def walk(v):
            nonlocal total
            for w in sorted(graph[v]):
                if w not in members or w not in allowed:
                    continue
                if w == start:
                    total += 1
                    if len(cycles) < limit:
                        cycles.append(list(path))
                elif w not in on_path:
                    path.append(w)
                    on_path.add(w)
                    walk(w)
                    on_path.discard(w)
                    path.pop()

        walk(start)
    return cycles, total


def include_cycles(sources):
    graph = include_graph(sources)
    problems = []
    for component in tangles(graph):
        cycles, total = elementary_cycles(graph, component, MAX_CYCLES_LISTED)
        for cycle in cycles:
            hops = []
            for a, b in zip(cycle, cycle[1:] + cycle[:1]):
                sites = graph[a][b]
                hops.append(", ".join("%s:%d" % (f, line) for f, line, _ in sites) + " include " + sites[0][2])
            first_file, first_line, _ = graph[cycle[0]][cycle[1 % len(cycle)]][0]
            problems.append(
                "%s:%d: include cycle %s (%s)"
                % (first_file, first_line, " -> ".join(cycle + cycle[:1]), "; ".join(hops))
            )
        if total > len(cycles):
            problems.append(
                "%s: %d more include cycles among %s"
                % (component[0], total - len(cycles), ", ".join(component))
            )
    return problems


THIS_FILE = os.path.basename(__file__)


def list_line(text):
    """The line of EVENT_TEXTS in this script that holds `text`."""
    with open(__file__, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.strip() == '"%s",' % text:
                return number
    return 0


def event_texts(sources):
    problems = []
    for text in EVENT_TEXTS:
        places = []
        for s in sources:
            at = s.no_comments.find(text)
            if at >= 0:
                places.append((s.path, line_of(s.no_comments, at)))
        if not places:
            problems.append('%s:%d: log event text "%s" is in no source file' % (THIS_FILE, list_line(text), text))
        elif len(places) > 1:
            files = ", ".join(path for path, _ in places)
            for path, line in places:
                problems.append('%s:%d: log event text "%s" in %d files (%s)' % (path, line, text, len(places), files))
    return problems


def main(argv):
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        sys.stderr.write("usage: check_structure.py SOURCE_DIR\n")
        return 2
    sources = read_tree(argv[1])
    if not sources:
        sys.stderr.write("check_structure.py: no sources under %s\n" % argv[1])
        return 2
    counts = []
    problems = []
    for name, check in (
        ("extern variables", extern_variables),
        ("exit calls", exit_calls),
        ("include cycles", include_cycles),
        ("log event texts", event_texts),
    ):
        found = check(sources)
        problems += found
        counts.append("%d %s" % (len(found), name))
    for p in problems:
        print(p)
    if problems:
        print("%d problems: %s" % (len(problems), ", ".join(counts)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
