#!/usr/bin/env python3
"""Tests of check.py: what it takes for an open of a file by path and what
it lets pass, its exclusions and allow-list, and the tree as it stands
(it passes, and fails once a bare open is planted in a copy of it)."""

import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from contextlib import redirect_stderr, redirect_stdout

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import check  # noqa: E402


def names_found(code):
    return [name for _, name in check.findings(code)]


# A line of code and the names the check finds in it.
CASES = [
    # Calls that open a file by path.
    ('int fd = open(path, O_RDONLY);', ["open"]),
    ('int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);', ["open"]),
    ('return openat(dir, name, O_RDONLY);', ["openat"]),
    ('if (0 > open(p, 0)) return;', ["open"]),
    ('FILE *f = std::fopen(p, "r");', ["fopen"]),
    ('int fd = creat(p, 0600);', ["creat"]),
    ('std::ofstream out(path);', ["std::ofstream"]),
    ('std::ifstream(path) >> x;', ["std::ifstream"]),
    ('using namespace std; fstream f(path);', ["std::fstream"]),
    ('json_t *j = json_load_file(p, 0, &e);', ["json_load_file"]),
    ('json_dump_file(j, p, 0);', ["json_dump_file"]),
    ('long fd = syscall(SYS_openat2, dir, p, &how, sizeof how);', ["SYS_openat2"]),
    ('int fd = mkstemp(name.data());', ["mkstemp"]),
    ('rename(tmp.c_str(), path.c_str());', ["rename"]),
    ('std::rename(a, b);', ["rename"]),
    ('fs::rename(a, b);', ["std::filesystem::rename"]),
    ('std::filesystem::copy_file(a, b);', ["std::filesystem::copy_file"]),
    ('std::filesystem::create_directories(d);', ["std::filesystem::create_directories"]),
    ('chmod(p, 0600);', ["chmod"]),
    ('symlink(target, at);', ["symlink"]),
    ('sqlite3_open_v2(p, &db, flags, nullptr);', ["sqlite3_open_v2"]),
    ('DIR *d = opendir(dir.c_str());', ["opendir"]),
    ('int n = scandir(plat_path("/dev/spd").c_str(), &list, keep, alphasort);', ["scandir"]),
    ('unlink(path.c_str());', ["unlink"]),
    ('if (mkdir(dir.c_str(), 0700) != 0) return;', ["mkdir"]),
    ('struct sockaddr_un addr;', ["sockaddr_un"]),
    ('#define OPEN_IT(p) open(p, O_RDONLY)', ["open"]),
    ('auto s = R"x(open(")x"; int fd = open(p, 0);', ["open"]),
    ('int n = 1\'000; char c = \'(\'; open(p, 0);', ["open"]),
    ('x = a\\\n+ open(p, 0);', ["open"]),
    # What only looks like one.
    ('int err = d.open(ctd, B_FALSE);', []),
    ('if (!enc->open(path)) return;', []),
    ('int fd = plat::open_regular(path, O_RDONLY);', []),
    ('int tcg_drive_ref::open(const char *ctd_name, boolean_t allow_busy)', []),
    ('bool open(const char *path);', []),
    ('std::vector<bool> open(n, true);', []),
    ('size_t open = line.find(\'(\');', []),
    ('// int fd = open(path, O_RDONLY);', []),
    ('/* fopen(path, "r");\n   rename(a, b); */', []),
    ('log("open(%s) failed", p);', []),
    ('auto s = R"(open(p, 0))";', []),
    ('auto s = u8"open(p, 0)";', []),
    ('#include <fstream>', []),
    ('int fd = plat::open_folder(".");', []),
    ('json_t *j = json_loadb(text, n, 0, &e);', []),
    ('int fd = dlopen(path, RTLD_NOW) != nullptr;', []),
    ('FILE *f = fdopen(fd, "r");', []),
    ('DIR *d = fdopendir(fd);', []),
    ('int n = plat_dev_scandir("/dev/spd", &list, keep, alphasort);', []),
    ('int n = plat::scan_folder(dir, &list, keep, alphasort);', []),
    ('unlinkat(dir_fd, name.c_str(), 0);', []),
    ('static void unlink(nvlist_t *nvl, nvpair *p)', []),
]


class Findings(unittest.TestCase):
    def test_each_case(self):
        for code, expected in CASES:
            with self.subTest(code=code):
                self.assertEqual(names_found(code), expected)

    def test_lines_are_those_of_the_calls(self):
        code = '/* one\n two */\n"three\\\nfour";\nint fd =\n  open(p, 0);\n'
        self.assertEqual(check.findings(code), [(6, "open")])


class Tree(unittest.TestCase):
    """A small tree with its own allow-list."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="file-opens-")
        self.addCleanup(shutil.rmtree, self.root)

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def run_check(self, allowed):
        self.write("allowed.txt", allowed)
        out = io.StringIO()
        with redirect_stdout(out), redirect_stderr(out):
            status = check.main(["--root", self.root, "--allowed", os.path.join(self.root, "allowed.txt")])
        return status, out.getvalue()

    def test_test_code_the_tool_the_layer_and_build_trees_stay_out(self):
        bare = "int f(const char *p) { return open(p, 0); }\n"
        for rel in ("src/cmd/x/tests/x_test.cpp", "platform/kernel/fuzz/f.cpp", "platform/fileio/fileio.cpp",
                    "platform/simctl/main.cpp", "vaai/tools/nfs4_server/main.cpp", "bench/b.cpp",
                    "machines/m/x.c", "build/CMakeCache.txt", "build/gen/x.c", ".git/x.c", "src/notes.txt"):
            self.write(rel, bare)
        self.assertEqual(self.run_check("[allowed]\n[pending]\n"), (0, ""))
        # Anywhere else, in any folder, it fails with the file and line.
        self.write("newlib/sub/part.h", "\n" + bare)
        status, out = self.run_check("[allowed]\n[pending]\n")
        self.assertEqual(status, 1)
        self.assertIn("newlib/sub/part.h:2: open opens a file by path outside the machine-file layer", out)

    def test_the_allow_list_bounds_each_file(self):
        self.write("src/a.cpp", "void f() { open(p, 0); }\n")
        self.write("src/b.cpp", "void f() { open(p, 0); open(q, 0); }\n")
        rows = [
            # allow-list, exit status, texts in the output
            ("[allowed]\nsrc/a.cpp open 1: why\nsrc/b.cpp open 2: why\n", 0, []),
            ("[allowed]\nsrc/a.cpp open 1: why\nsrc/b.cpp open 1: why\n", 1,
             ["src/b.cpp:1: open opens", "allowed.txt allows 1 there"]),
            ("[allowed]\nsrc/a.cpp open 2: why\nsrc/b.cpp open 2: why\n", 1,
             ["allowed.txt:2: src/a.cpp makes 1 open call(s), the line allows 2: lower it"]),
            ("[allowed]\nsrc/b.cpp open 2: why\n[pending]\nsrc/a.cpp open 2: why\n", 0,
             ["note: allowed.txt:4: src/a.cpp makes 1 open call(s), the line allows 2: lower it"]),
            ("[allowed]\nsrc/a.cpp fopen 1: why\nsrc/b.cpp open 2: why\n", 1, ["src/a.cpp:1: open opens"]),
        ]
        for allowed, status, texts in rows:
            with self.subTest(allowed=allowed):
                got, out = self.run_check(allowed)
                self.assertEqual(got, status, out)
                for t in texts:
                    self.assertIn(t, out)

    def test_a_malformed_allow_list_is_refused(self):
        for allowed in ("src/a.cpp open 1: before any section\n", "[allowed]\nsrc/a.cpp open 1\n",
                        "[allowed]\nsrc/a.cpp open 1: why\nsrc/a.cpp open 2: again\n"):
            with self.subTest(allowed=allowed):
                self.assertEqual(self.run_check(allowed)[0], 2)


class TheTree(unittest.TestCase):
    """The project's own sources with the project's allow-list."""

    def copy_sources(self):
        copy = tempfile.mkdtemp(prefix="file-opens-tree-")
        self.addCleanup(shutil.rmtree, copy)
        for top in sorted(os.listdir(ROOT)):
            src = os.path.join(ROOT, top)
            if top.startswith(".") or not os.path.isdir(src) or os.path.exists(os.path.join(src, "CMakeCache.txt")):
                continue
            shutil.copytree(src, os.path.join(copy, top), symlinks=True, ignore=self.not_sources)
        return copy

    @staticmethod
    def not_sources(folder, names):
        """Build trees and every file that is no C or C++ source (only those are checked)."""
        def skipped(name):
            path = os.path.join(folder, name)
            if os.path.isdir(path) and not os.path.islink(path):
                return os.path.exists(os.path.join(path, "CMakeCache.txt"))
            return not name.endswith(check.SOURCE_SUFFIXES)
        return [n for n in names if skipped(n)]

    def run_check(self, root):
        return subprocess.run([sys.executable, os.path.join(HERE, "check.py"), "--root", root],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def test_it_passes_and_fails_once_a_bare_open_is_planted(self):
        copy = self.copy_sources()
        result = self.run_check(copy)
        self.assertEqual(result.returncode, 0, result.stdout)
        target = os.path.join(copy, "platform", "kernel", "clock_trace.cpp")
        with open(target, "a", encoding="utf-8") as f:
            f.write('\nint planted_open(const char *p) { return open(p, O_WRONLY | O_APPEND); }\n')
        with open(target, encoding="utf-8") as f:
            lines = len(f.read().splitlines())
        result = self.run_check(copy)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("platform/kernel/clock_trace.cpp:%d: open opens a file by path" % lines, result.stdout)


if __name__ == "__main__":
    unittest.main()
