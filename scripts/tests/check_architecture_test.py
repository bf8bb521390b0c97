#!/usr/bin/env python3
"""Runs the architecture check on tiny CMake projects: a graph that follows the layers passes,
each wrong edge fails with a line naming it.

Usage: check_architecture_test.py [cmake]   (the cmake program; "cmake" from PATH by default)
"""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "check_architecture.py")
CMAKE = "cmake"

# Targets named as in the tree, with dependencies the layers allow, external ones among them.
GOOD = {
    "tavro_base": ["Ext::threads"],
    "tavro_protocol": ["tavro_base"],
    "librec": ["tavro_base", "tavro_protocol", "sei_types", "Ext::thrift"],
    "sei_types": [],
    "corvane_app": ["tavro_base", "tavro_protocol", "/usr/lib/libfake.so"],
    "tavro_commons": ["dl", "Ext::threads"],
    "tavro_rtc": ["tavro_commons", "sei_types"],
    "tavro_system_wrappers": ["m"],
    "record_channel": ["librec"],
    "tavro_base_testing": ["tavro_base"],
    "tavro_base_tests": ["tavro_base", "tavro_base_testing", "Ext::gtest"],
    "corvane_app_tests": ["corvane_app", "librec", "tavro_commons"],
    "base_bench": ["tavro_base", "Ext::benchmark"],
}


def graph_of(targets):
    """Configures a project of interface libraries and returns its --graphviz text."""
    with tempfile.TemporaryDirectory(prefix="archcheck_") as src:
        lines = ["cmake_minimum_required(VERSION 3.16)", "project(archcheck NONE)"]
        for ext in sorted({d for deps in targets.values() for d in deps if "::" in d}):
            lines.append("add_library(%s INTERFACE IMPORTED)" % ext)
        for name in targets:
            lines.append("add_library(%s INTERFACE)" % name)
        for name, deps in targets.items():
            if deps:
                lines.append("target_link_libraries(%s INTERFACE %s)" % (name, " ".join(deps)))
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
        build = os.path.join(src, "build")
        dot = os.path.join(build, "graph", "deps.dot")
        subprocess.run([CMAKE, "-S", src, "-B", build, "--graphviz=" + dot], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        with open(dot) as f:
            return f.read()


def run_check(graph_text):
    with tempfile.NamedTemporaryFile("w", suffix=".dot", delete=False) as f:
        f.write(graph_text)
        path = f.name
    try:
        r = subprocess.run([sys.executable, SCRIPT, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           universal_newlines=True)
    finally:
        os.unlink(path)
    return r.returncode, r.stderr


def with_edge(src, dst):
    targets = {name: list(deps) for name, deps in GOOD.items()}
    targets.setdefault(dst, [])
    targets.setdefault(src, []).append(dst)
    return targets


class ArchitectureCheck(unittest.TestCase):
    def test_layered_graph_passes(self):
        code, err = run_check(graph_of(GOOD))
        self.assertEqual(code, 0, err)

    def test_wrong_edges_fail_and_are_named(self):
        cases = [
            # the media engine on the RTC stack
            ("tavro_system_wrappers", "system_wrappers", "tavro_rtc", "rtc"),
            # the commons on the recorder
            ("tavro_commons", "commons", "corvane_app", "recorder_app"),
            # shipped targets on test targets
            ("tavro_base", "base", "tavro_base_testing", "test"),
            ("librec", "librec", "corvane_app_tests", "test"),
            # the base runtime on anything of ours
            ("tavro_base", "base", "tavro_commons", "commons"),
            # the RTC stack on a media engine library rather than its interfaces
            ("tavro_rtc", "rtc", "tavro_system_wrappers", "system_wrappers"),
            # the recorder's application layer on the RTC stack itself
            ("corvane_app", "recorder_app", "tavro_rtc", "rtc"),
            # a host example on the recorder
            ("record_channel", "example", "corvane_app", "recorder_app"),
        ]
        for src, src_layer, dst, dst_layer in cases:
            with self.subTest(edge=src + " -> " + dst):
                code, err = run_check(graph_of(with_edge(src, dst)))
                self.assertEqual(code, 1, err)
                self.assertIn("%s (%s) must not depend on %s (%s)" % (src, src_layer, dst, dst_layer), err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)

    def test_target_without_layer_fails_with_where_to_add_it(self):
        targets = dict(GOOD)
        targets["mystery_lib"] = ["tavro_base"]
        code, err = run_check(graph_of(targets))
        self.assertEqual(code, 1, err)
        self.assertIn("target mystery_lib has no layer", err)
        self.assertIn("scripts/check_architecture.py", err)

    def test_unreadable_graph_is_an_error(self):
        code, err = run_check("this is not a graph\n")
        self.assertEqual(code, 2, err)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        CMAKE = sys.argv.pop(1)
    unittest.main()
