#!/usr/bin/python3
"""scripts/check-tidy on a small tree of its own: a file it once found clean is checked again
when a comment that clang-tidy reads changes, in the file or in a header of the tree it
includes, and the finding is reported, through the local cache and the committed record alike;
and a target's precompiled header changes neither the key nor what clang-tidy reads; the
machine's processor, which `clang-tidy --version` names, is no part of a key, and its release is.
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SCRIPTS = Path(__file__).resolve().parent.parent
CHECK_TIDY = SCRIPTS / "check-tidy"
CONFIG = SCRIPTS.parent / ".clang-tidy"

HEADER = """#pragma once

namespace sample {
int scale(int value, bool replace);
constexpr int two = 2;  // NOLINT(readability-identifier-naming)
}  // namespace sample
"""

SOURCE = """#include "sample.hpp"

namespace sample {
constexpr int three = 3;  // NOLINT(readability-identifier-naming)

int scale(int value, bool replace) { return replace ? value * two : value * three; }

int twice() { return scale(1, /*replace=*/true); }
}  // namespace sample
"""

# What is changed after a clean check, and the finding it brings.
CASES = [
    ("a NOLINT deleted in the file", "sample.cpp",
     "  // NOLINT(readability-identifier-naming)\n\nint scale", "\n\nint scale",
     "invalid case style for constexpr variable 'three'"),
    ("an argument comment made wrong", "sample.cpp", "/*replace=*/", "/*replaced=*/",
     "argument name 'replaced' in comment does not match parameter name 'replace'"),
    ("a NOLINT deleted in an included header", "sample.hpp",
     "  // NOLINT(readability-identifier-naming)\n}", "\n}",
     "invalid case style for constexpr variable 'two'"),
]


@unittest.skipUnless(shutil.which("clang-tidy"), "clang-tidy is not installed")
class CheckTidyKeys(unittest.TestCase):
    def make_tree(self):
        self.root = Path(tempfile.mkdtemp(prefix="tidy-tree-")).resolve()
        self.addCleanup(shutil.rmtree, self.root)
        src = self.root / "engine-core" / "src"
        src.mkdir(parents=True)
        (self.root / "scripts").mkdir()
        shutil.copy(CONFIG, self.root / ".clang-tidy")
        (src / "sample.hpp").write_text(HEADER)
        (src / "sample.cpp").write_text(SOURCE)
        self.build = self.root / "build"
        self.build.mkdir()
        source = src / "sample.cpp"
        (self.build / "compile_commands.json").write_text(json.dumps([{
            "directory": str(self.build),
            "file": str(source),
            "command": f"/usr/bin/c++ -I{src} -std=c++20 -o sample.o -c {source}",
        }]))
        self.cache = self.root / "cache"

    def tidy(self, *first, path=None):
        env = dict(os.environ, TESSURO_TIDY_CACHE=str(self.cache))
        if path:
            env["PATH"] = f"{path}:{env['PATH']}"
        env.pop("TIDY_CHECKS", None)
        return subprocess.run(["/usr/bin/python3", str(CHECK_TIDY), *first, str(self.root),
                               str(self.build), "1"],
                              env=env, capture_output=True, text=True, timeout=240)

    def assert_clean(self, run, reused):
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn(f"no findings (1 files, {reused} unchanged", run.stdout)

    def test_a_comment_clang_tidy_reads_is_part_of_a_clean_files_key(self):
        for what, name, old, new, finding in CASES:
            with self.subTest(what):
                self.make_tree()
                self.assert_clean(self.tidy(), 0)
                # Unchanged, the file is known clean from the cache, and from the record alone.
                self.assert_clean(self.tidy("--record"), 1)
                self.assertEqual(len((self.root / "scripts" / "tidy-record").read_text().split()), 1)
                kept = self.root / "kept-cache"
                self.cache.rename(kept)
                self.assert_clean(self.tidy(), 1)
                shutil.rmtree(self.cache, ignore_errors=True)
                kept.rename(self.cache)

                path = self.root / "engine-core" / "src" / name
                text = path.read_text()
                self.assertIn(old, text)
                path.write_text(text.replace(old, new))
                # The record and the cache both hold the clean key of before.
                changed = self.tidy()
                self.assertEqual(changed.returncode, 1, changed.stdout + changed.stderr)
                self.assertIn(finding, changed.stdout)
                self.assertIn("1 finding(s) (1 files, 0 unchanged", changed.stdout)

                # Put back, it is the clean file it was.
                path.write_text(text)
                self.assert_clean(self.tidy(), 1)

    def test_the_precompiled_header_of_a_target_is_left_out(self):
        self.make_tree()
        self.assert_clean(self.tidy("--record"), 0)
        # The same entry as CMake writes it for a target with a precompiled header: GCC's .gch
        # beside the header, which clang would take for one of its own.
        header = self.build / "CMakeFiles" / "sample.dir" / "cmake_pch.hxx"
        header.parent.mkdir(parents=True)
        header.write_text("#include <string>\n")
        Path(f"{header}.gch").write_bytes(b"gpch.014" + bytes(64))
        database = self.build / "compile_commands.json"
        entries = json.loads(database.read_text())
        entries[0]["command"] = entries[0]["command"].replace(
            " -o ", f" -Winvalid-pch -include {header} -o ")
        database.write_text(json.dumps(entries))
        # Its key is the one recorded without the header, and clang-tidy reads it clean.
        shutil.rmtree(self.cache)
        self.assert_clean(self.tidy(), 1)
        (self.root / "scripts" / "tidy-record").unlink()
        self.assert_clean(self.tidy(), 0)


    def test_a_record_written_on_another_processor_is_found_here(self):
        real = shutil.which("clang-tidy")
        here = subprocess.run([real, "--version"], capture_output=True, text=True,
                              check=True).stdout
        self.assertRegex(here, r"Host CPU: .*")
        # The record is written by the clang-tidy here; each case reads it back through a
        # clang-tidy that says another --version and is the same program otherwise.
        cases = [
            ("another processor", re.sub(r"Host CPU: .*", "Host CPU: znver1", here), 1),
            ("no processor named", re.sub(r"Host CPU: .*", "Host CPU: (unknown)", here), 1),
            ("a debug build of the same release", here.replace("Optimized build.", ""), 1),
            ("another release", re.sub(r"version [0-9.]+", "version 15.0.7", here), 0),
        ]
        for what, version, reused in cases:
            with self.subTest(what):
                self.make_tree()
                self.assert_clean(self.tidy("--record"), 0)
                shutil.rmtree(self.cache)
                wrapper = self.root / "other-clang-tidy"
                wrapper.mkdir()
                (wrapper / "version.txt").write_text(version)
                script = wrapper / "clang-tidy"
                script.write_text(
                    "#!/bin/sh\n"
                    f'if [ "$1" = --version ]; then cat "{wrapper}/version.txt"; exit 0; fi\n'
                    f'exec "{real}" "$@"\n')
                script.chmod(0o755)
                self.assert_clean(self.tidy(path=wrapper), reused)


if __name__ == "__main__":
    unittest.main()
