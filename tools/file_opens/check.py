#!/usr/bin/env python3
"""Keeps the machine-file layer the only way the project opens files by path.

Every file that a daemon, a library, a plug-in, the driver or a stand-in of
the platform opens, creates or replaces by path goes through the
machine-file layer (platform/fileio, plat_fileio.h): regular files only, no
link followed where it writes, no open that blocks, a size limit on
whole-file reads, temporaries made with O_EXCL, modes set on the descriptor,
renames that never move a link into place. This check fails on a call that
does any of that outside the layer:

  open, open64, openat, openat2 (also by system-call number), creat, fopen,
  freopen, std::ofstream, std::ifstream, std::fstream (and their filebuf),
  json_load_file, json_dump_file, the mkstemp family and mktemp, rename,
  renameat, renameat2, chmod, fchmodat, truncate, symlink, symlinkat, the
  sqlite3_open family, and std::filesystem's copy, rename, permission,
  link, folder-making and removal functions.

Listing a folder, making or removing a name in one, and addressing a Unix
socket by path are covered the same way: opendir, scandir, scandir64,
scandirat, mkdir, unlink, rmdir, mkfifo, mknod and any use of sockaddr_un
take a path that the kernel walks through whatever link stands on it, so a
folder of the machine that is a link lists, changes or reaches the host's.
The layer walks every folder inside the machine root instead
(plat::scan_folder, plat::folder_names, plat::make_folders,
plat::remove_file, plat::socket_address).

It scans every C and C++ source of the tree, so a folder added anywhere is
covered too. What stays out: test code (folders named tests or fuzz, the
benchmarks in bench/, vaai/tools: the test NFS server and host harness,
which land in build/tests), the simulator tool (platform/simctl), the layer
itself (platform/fileio), the machines' data, hidden folders and build
trees (any folder holding a CMakeCache.txt). Comments, string and character literals
and #include lines are skipped; member calls (d.open(...), p->open(...)),
other namespaces' and classes' functions (plat::open_regular,
drive_ref::open), declarations of functions or variables that happen to
carry one of the names (bool open(const char *path), std::vector<bool>
open(n)) are not calls of the C library's functions and pass.

The allowed exceptions are in allowed.txt beside this script: one line per
file and name with the number of such calls that file may make and the
reason. A file that makes more calls than its line allows fails; a line
that allows more than its file makes fails too (lower it), except in the
section of conversions still pending, which only notes it.

Usage: check.py [--root DIR] [--allowed FILE]
Exit status 0 when the tree passes, 1 when it does not, 2 on a bad
allow-list.
"""

import argparse
import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp")
# Top-level folders that stay out, path prefixes (relative to the root)
# that stay out, and folder names anywhere whose content is test code.
EXCLUDED_TOP = ("bench", "machines", "run")
EXCLUDED_PREFIXES = ("platform/fileio/", "platform/simctl/", "vaai/tools/")
TEST_FOLDERS = ("tests", "fuzz")

# Functions that open, create or replace a file, or list a folder, by path,
# called bare, with "::" in front, or with "std::".
CALL_NAMES = {
    "open", "open64", "openat", "openat64", "openat2", "creat", "creat64",
    "fopen", "fopen64", "freopen", "freopen64",
    "json_load_file", "json_dump_file",
    "mkstemp", "mkstemp64", "mkstemps", "mkostemp", "mkostemps", "mktemp",
    "rename", "renameat", "renameat2", "chmod", "fchmodat", "truncate", "truncate64",
    "symlink", "symlinkat",
    "sqlite3_open", "sqlite3_open_v2", "sqlite3_open16",
    "opendir", "scandir", "scandir64", "scandirat",
    "mkdir", "unlink", "rmdir", "mkfifo", "mknod",
}
# Those of them that list a folder, and those that make or remove a name in one.
LISTING_NAMES = {"opendir", "scandir", "scandir64", "scandirat"}
NAMING_NAMES = {"mkdir", "unlink", "rmdir", "mkfifo", "mknod"}
# File streams: any use of the type, bare or with "std::".
TYPE_NAMES = {
    "ofstream", "ifstream", "fstream", "wofstream", "wifstream", "wfstream",
    "basic_ofstream", "basic_ifstream", "basic_fstream", "filebuf", "basic_filebuf",
}
# The address of a Unix socket: a path, which the kernel walks through any
# link on it; wherever it appears.
ADDRESS_NAMES = {"sockaddr_un"}
# Identifiers that open by system-call number, wherever they appear.
SYSCALL_NAMES = {
    "SYS_open", "SYS_openat", "SYS_openat2", "SYS_creat",
    "__NR_open", "__NR_openat", "__NR_openat2", "__NR_creat",
}
# std::filesystem's functions that create, replace or change files, called
# through std::filesystem:: or a namespace alias named fs.
FILESYSTEM_NAMES = {
    "copy", "copy_file", "rename", "permissions", "resize_file",
    "create_symlink", "create_directory_symlink", "create_hard_link",
    "create_directory", "create_directories", "remove", "remove_all",
}
FILESYSTEM_QUALIFIERS = {"filesystem", "fs"}

# Words that may stand before a call without making it a declaration.
NOT_TYPES = {
    "return", "case", "else", "do", "throw", "co_return", "co_yield", "co_await",
    "sizeof", "and", "or", "not", "new", "delete", "goto",
}

IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
NUMBER = re.compile(r"\.?[0-9](?:[eEpP][+-]|[A-Za-z0-9_.']|)*")
RAW_PREFIXES = {"R", "u8R", "uR", "UR", "LR"}
STRING_PREFIXES = {"u8", "u", "U", "L"}


class Token:
    __slots__ = ("kind", "text", "line")

    def __init__(self, kind, text, line):
        self.kind = kind  # "id", "punct" or "literal"
        self.text = text
        self.line = line


def skip_quoted(src, i, quote):
    """The index just past the literal whose opening quote is at i."""
    i += 1
    while i < len(src) and src[i] != quote:
        if src[i] == "\\":
            i += 1
        elif src[i] == "\n":
            break  # an unterminated literal ends with its line
        i += 1
    return i + 1


def tokens(src):
    """The tokens of a C or C++ source without comments, literals' content and #include lines."""
    out = []
    i, line, n = 0, 1, len(src)
    at_line_start = True
    while i < n:
        c = src[i]
        if c == "\n":
            line += 1
            i += 1
            at_line_start = True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if c == "\\" and i + 1 < n and src[i + 1] == "\n":
            i += 2
            line += 1
            continue
        if src.startswith("//", i):
            while i < n and src[i] != "\n":
                i += 2 if src.startswith("\\\n", i) else 1
            continue
        if src.startswith("/*", i):
            end = src.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += src.count("\n", i, end)
            i = end
            continue
        if c == "#" and at_line_start:
            m = re.compile(r"#\s*(include|include_next|import)\b").match(src, i)
            if m:
                while i < n and src[i] != "\n":
                    if src.startswith("\\\n", i):
                        line += 1
                        i += 1
                    i += 1
                continue
        at_line_start = False
        if c == '"' or c == "'":
            end = skip_quoted(src, i, c)
            line += src.count("\n", i, end)
            out.append(Token("literal", c, line))
            i = end
            continue
        m = IDENT.match(src, i)
        if m:
            word = m.group(0)
            j = m.end()
            if j < n and src[j] == '"' and word in RAW_PREFIXES:
                open_paren = src.find("(", j + 1)
                delim = src[j + 1:open_paren] if open_paren >= 0 else ""
                end = src.find(")" + delim + '"', open_paren + 1) if open_paren >= 0 else -1
                end = n if end < 0 else end + len(delim) + 2
                line += src.count("\n", i, end)
                out.append(Token("literal", '"', line))
                i = end
                continue
            if j < n and src[j] in "\"'" and word in STRING_PREFIXES:
                end = skip_quoted(src, j, src[j])
                line += src.count("\n", i, end)
                out.append(Token("literal", src[j], line))
                i = end
                continue
            out.append(Token("id", word, line))
            i = j
            continue
        m = NUMBER.match(src, i)
        if m:
            out.append(Token("literal", m.group(0), line))
            i = m.end()
            continue
        if src.startswith("::", i) or src.startswith("->", i):
            out.append(Token("punct", src[i:i + 2], line))
            i += 2
            continue
        out.append(Token("punct", c, line))
        i += 1
    return out


def qualifier(toks, i):
    """For the name at i: None when unqualified, "" after a bare "::", else the name before "::"."""
    if i >= 1 and toks[i - 1].text == "::":
        if i >= 2 and toks[i - 2].kind == "id":
            return toks[i - 2].text
        return ""
    return None


def is_member(toks, i):
    return i >= 1 and toks[i - 1].text in (".", "->")


def closes_template(toks, i):
    """Whether the ">" at i closes a template argument list (std::vector<bool> name)."""
    depth = 0
    for k in range(i, -1, -1):
        t = toks[k].text
        if t == ">":
            depth += 1
        elif t == "<":
            depth -= 1
            if depth == 0:
                return k >= 1 and toks[k - 1].kind == "id"
        elif t in (";", "{", "}", "(", ")"):
            return False
    return False


def is_declaration(toks, i):
    """Whether the name at i is declared here (a type in front of it), not called."""
    if i == 0:
        return False
    p = toks[i - 1]
    if p.kind == "id":
        return p.text not in NOT_TYPES
    if p.text == ">":
        return closes_template(toks, i - 1)
    return False


def findings(src):
    """(line, name) of every call that opens a file or lists a folder by path outside the layer."""
    toks = tokens(src)
    found = []
    for i, t in enumerate(toks):
        if t.kind != "id" or is_member(toks, i):
            continue
        q = qualifier(toks, i)
        followed_by_call = i + 1 < len(toks) and toks[i + 1].text == "("
        if t.text in SYSCALL_NAMES or t.text in ADDRESS_NAMES:
            found.append((t.line, t.text))
        elif t.text in TYPE_NAMES and q in (None, "", "std"):
            found.append((t.line, "std::" + t.text))
        elif t.text in CALL_NAMES and followed_by_call and q in (None, "", "std"):
            if q is None and is_declaration(toks, i):
                continue
            found.append((t.line, t.text))
        elif t.text in FILESYSTEM_NAMES and followed_by_call and q in FILESYSTEM_QUALIFIERS:
            found.append((t.line, "std::filesystem::" + t.text))
    return found


def scanned_files(root):
    """The sources to check, as paths relative to root with "/" between folders."""
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root).replace(os.sep, "/")
        dirs[:] = sorted(
            d for d in dirs
            if not d.startswith(".") and d not in TEST_FOLDERS and d != "CMakeFiles"
            and not (rel_folder == "." and d in EXCLUDED_TOP)
            and not os.path.exists(os.path.join(folder, d, "CMakeCache.txt")))
        for f in sorted(files):
            if not f.endswith(SOURCE_SUFFIXES):
                continue
            rel = f if rel_folder == "." else rel_folder + "/" + f
            if not rel.startswith(EXCLUDED_PREFIXES):
                yield rel


class AllowList:
    """allowed.txt: "[allowed]" and "[pending]" sections of "<file> <name> <count>: <reason>" lines."""

    def __init__(self, path):
        self.entries = {}  # (file, name) -> (count, pending, line number)
        section = None
        with open(path, encoding="utf-8") as f:
            for number, text in enumerate(f, 1):
                text = text.strip()
                if not text or text.startswith("#"):
                    continue
                if text in ("[allowed]", "[pending]"):
                    section = text
                    continue
                m = re.fullmatch(r"(\S+)\s+(\S+)\s+([0-9]+)\s*:\s*(\S.*)", text)
                if section is None or m is None:
                    raise ValueError("%s:%d: expected a section, or \"<file> <name> <count>: <reason>\"" %
                                     (path, number))
                key = (m.group(1), m.group(2))
                if key in self.entries:
                    raise ValueError("%s:%d: %s %s listed twice" % (path, number, *key))
                self.entries[key] = (int(m.group(3)), section == "[pending]", number)


def check(root, allowed):
    """The problems of the tree (texts) and the notes on pending conversions."""
    per_key = {}
    for rel in scanned_files(root):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            src = f.read()
        for line, name in findings(src):
            per_key.setdefault((rel, name), []).append(line)
    problems, notes = [], []
    for (rel, name), lines in sorted(per_key.items()):
        count, _, _ = allowed.entries.get((rel, name), (0, False, 0))
        if len(lines) > count:
            allowance = "no such call is allowed there" if count == 0 else \
                "allowed.txt allows %d there" % count
            what = "lists a folder" if name in LISTING_NAMES else \
                "makes or removes a name" if name in NAMING_NAMES else \
                "addresses a socket" if name in ADDRESS_NAMES else "opens a file"
            for line in lines:
                problems.append("%s:%d: %s %s by path outside the machine-file layer "
                                "(use plat_fileio.h; %s)" % (rel, line, name, what, allowance))
    for (rel, name), (count, pending, number) in sorted(allowed.entries.items()):
        made = len(per_key.get((rel, name), []))
        if made < count:
            text = "allowed.txt:%d: %s makes %d %s call(s), the line allows %d: lower it" % (
                number, rel, made, name, count)
            (notes if pending else problems).append(text)
    return problems, notes


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="Bare opens of files by path outside the machine-file layer.")
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(here)))
    parser.add_argument("--allowed", default=os.path.join(here, "allowed.txt"))
    args = parser.parse_args(argv)
    try:
        allowed = AllowList(args.allowed)
    except (OSError, ValueError) as e:
        print(e, file=sys.stderr)
        return 2
    problems, notes = check(args.root, allowed)
    for n in notes:
        print("note: " + n)
    for p in problems:
        print(p)
    if problems:
        print("%d call(s) outside the machine-file layer" % len(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
