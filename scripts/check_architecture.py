#!/usr/bin/env python3
"""Checks the build's target graph against the layers of the architecture.

Usage: check_architecture.py <graph.dot>
       check_architecture.py --configure <source dir> <scratch build dir> [cmake arguments...]

The graph is CMake's own: `cmake -S . -B build --graphviz=build/graphviz/deps.dot`; with
--configure the script makes it itself, configuring the tree with its tests and benchmarks into
the scratch folder. Every target
of ours must have a layer in LAYERS below, and each of its dependencies must lie in its own layer
or in one that ALLOWED lets it depend on. System and external libraries (imported targets such as
PkgConfig::X, GTest::gtest, benchmark::benchmark, Threads::Threads, and plain library names or
paths) are not ours and are ignored.

Exit status: 0 when every edge is allowed, 1 when an edge is not or a target has no layer,
2 when the graph cannot be read.
"""

import fnmatch
import os
import re
import subprocess
import sys

# Each layer with its targets: exact names, or fnmatch patterns for families of targets. An exact
# name wins over a pattern; a name matched by patterns of two layers is an error.
# A new target goes into the list of its layer in the same commit that creates it.
LAYERS = {
    # Base runtime: packer, event loop, logging, options, child process, pipes, router.
    "base": ["tavro_base"],
    # Pipe protocol between librec and the recorder.
    "protocol": ["tavro_protocol"],
    # The host's library and the object libraries it is made of.
    "librec": ["librec", "librec_engine", "librec_layout"],
    # Mixing-layout Thrift types, shared by librec and the RTC stack.
    "sei_types": ["sei_types"],
    # The recorder's application layer and the recorder program.
    "recorder_app": ["corvane_app"],
    "recorder": ["corvane", "corvane_stack"],
    # Interface-only targets of media_sdk3/include and media_engine/include, should the headers
    # get targets of their own.
    "rtc_api": [],
    "media_api": [],
    # RTC client stack.
    "commons": ["tavro_commons"],
    # The second I/O engine: a libevent engine over the base runtime.
    "net_engine": ["tavro_net_engine"],
    "wexil": ["tavro_wexil"],
    "rtc": ["tavro_rtc", "tavro_rtc_protocol", "tavro_rtc_sei", "tavro_rtc_cache", "tavro_rtc_vocs",
            "tavro_rtc_vos", "cache_types", "tavro_rtc_peers",
            "tavro_rtc_report", "tavro_rtc_che", "tavro_rtc_stack", "tavro_rtc_services",
            "tavro_rtc_pacing", "tavro_rtc_p2p"],
    # Media engine: its platform layer, and one library per module folder.
    "system_wrappers": ["tavro_system_wrappers"],
    "media_engine": [
        "tavro_halc",
        "tavro_g711",
        "tavro_pcm16b",
        "tavro_g722",
        "tavro_cng",
        "tavro_opus",
        "tavro_aac",
        "tavro_g7221c",
        "tavro_silk",
        "tavro_hvxc",
        # Our own libraries in place of the codec kits, behind the interfaces above.
        "tavro_g7221c_kit",
        "tavro_silk_kit",
        "tavro_hvxc_kit",
        "tavro_module_interface",
        "tavro_common_audio",
        "tavro_aec_rdft",
        "tavro_delay_estimator",
        "tavro_aec",
        "tavro_audio_processing",
        "tavro_apm_vad",
        "tavro_apm_md",
        "tavro_apm_bss",
        # Noise suppression and gain-control cores of the audio processing module.
        "tavro_ns",
        "tavro_agc",
        # Mobile echo controller and echo exception detection cores.
        "tavro_aecm",
        "tavro_ed",
        "tavro_neteq",
        "tavro_common_video",
        "tavro_video_processing",
        # Render streams, render module and the host's renderer.
        "tavro_video_render",
        "tavro_avc_encoder",
        "tavro_avcodec",
        "tavro_chat_engine",
        "tavro_audio_engine",
        "tavro_video_engine",
        "tavro_utility",
        "tavro_rtp_rtcp",
        "tavro_remote_bitrate_estimator",
        "tavro_bitrate_controller",
        # The media engine's paced sender of outgoing RTP packets.
        "tavro_pacing",
        "tavro_vbfec",
        "tavro_video_codec_interface",
        "tavro_vp8",
        "tavro_video_coding",
        "tavro_audio_device",
        "tavro_audio_conference_mixer",
        "tavro_acm2",
        # Local picture sources: the capture module and the desktop capture types.
        "tavro_video_capture",
        "tavro_desktop_capture",
    ],
    # Example hosts.
    "example": ["record_channel"],
    # Stand-ins of the service's servers, the talker and data generators under tools/.
    "tool": [
        "tavro_report_standin",
        "report_standin",
        "tavro_vocs_standin",
        "vocs_standin",
        "tavro_vos_standin",
        "tavro_ice_standin",
        "ice_standin",
        "standin",
        "tavro_http_standin",
        "tavro_policy_standin",
        "policy_standin",
        "tavro_recording_standin",
        "recording_standin",
        "tavro_media_sources",
        "tavro_talker",
        "tavro_talker_engine_audio",
        "tavro_talker_engine_video",
        "talker",
        "halc_tablegen",
        "md_weights",
        # Fits the voice-activity mixtures.
        "vad_gmm_fit",
        "bwe_fit",
        "tavro_recording_check",
        "recording_check",
    ],
    # Test-only targets: suites, their helpers and doubles, test stand-ins of our own programs.
    "test": [
        "*_tests",
        "*_testing",
        "*_test_support",
        "*_test_child",
        "corvane_standin",
        "corvane_standin_program",
        "librec_standin_recorder",
        "librec_public_host",
        "corvane_e2e_support",
    ],
    "bench": ["*_bench"],
    # libFuzzer targets of the fuzz build (TAVRO_BUILD_FUZZ=ON, scripts/fuzz.sh) and their seed writers.
    "fuzz": ["*_fuzz", "*_fuzz_seeds", "*_fuzz_objects"],
}

# What each layer may depend on besides itself, after "Which way dependencies point": nothing
# points back up, the base runtime depends on nothing of ours, and nothing shipped depends on a
# test, a tool, a benchmark or an example.
SHIPPED = [
    "base", "protocol", "librec", "sei_types", "recorder_app", "recorder", "rtc_api", "media_api",
    "commons", "wexil", "rtc", "system_wrappers", "media_engine", "net_engine",
]
ALLOWED = {
    "base": [],
    "protocol": ["base"],
    "librec": ["base", "protocol", "sei_types"],
    "sei_types": [],
    "recorder_app": ["base", "protocol", "rtc_api", "media_api"],
    "recorder": ["recorder_app", "base", "protocol", "sei_types", "rtc_api", "media_api", "commons",
                 "wexil", "rtc", "system_wrappers", "media_engine"],
    "rtc_api": ["media_api"],
    "media_api": ["system_wrappers"],
    "commons": [],
    "net_engine": ["base"],
    "wexil": ["commons"],
    # The RTC stack reaches the media engine only through its public interfaces.
    "rtc": ["commons", "wexil", "sei_types", "rtc_api", "media_api"],
    "system_wrappers": [],
    "media_engine": ["system_wrappers", "media_api"],
    "example": ["librec"],
    "tool": SHIPPED,
    "test": SHIPPED + ["tool", "example"],
    "bench": SHIPPED + ["tool", "test"],
    "fuzz": SHIPPED + ["tool", "test"],
}

# Imported targets of ours whose names carry no "::" would go here to be ignored as external.
EXTERNAL = []

THIS_FILE = "scripts/check_architecture.py"

NODE_RE = re.compile(r'^\s*"(node\d+)"\s*\[\s*label\s*=\s*"((?:[^"\\]|\\.)*)"\s*,\s*shape\s*=\s*(\w+)')
EDGE_RE = re.compile(r'^\s*"(node\d+)"\s*->\s*"(node\d+)"')


def read_graph(text):
    """Returns ({node id: (name, shape)}, [(from id, to id)]) of a CMake graphviz file."""
    nodes = {}
    edges = []
    for line in text.splitlines():
        m = NODE_RE.match(line)
        if m:
            nodes[m.group(1)] = (m.group(2).replace('\\"', '"'), m.group(3))
            continue
        m = EDGE_RE.match(line)
        if m:
            edges.append((m.group(1), m.group(2)))
    return nodes, edges


def is_external(name, shape):
    # Imported targets carry a namespace; plain library names and paths are "unknown" libraries
    # (septagon) in CMake's graph.
    return "::" in name or shape == "septagon" or name.startswith("/") or name in EXTERNAL


def layer_of(name):
    """Returns (layer or None, error text or None)."""
    exact = [layer for layer, names in LAYERS.items() if name in names]
    if len(exact) > 1:
        return None, "target %s is listed in layers %s" % (name, ", ".join(sorted(exact)))
    if exact:
        return exact[0], None
    matched = sorted({layer for layer, names in LAYERS.items()
                      for pattern in names if fnmatch.fnmatchcase(name, pattern)})
    if len(matched) > 1:
        return None, "target %s matches patterns of layers %s; list it by name in one of them" % (
            name, ", ".join(matched))
    if matched:
        return matched[0], None
    return None, ("target %s has no layer: add it to the list of its layer in LAYERS in %s "
                  "(and its allowed dependencies to ALLOWED if it opens a new layer)" % (name, THIS_FILE))


class GraphError(Exception):
    pass


def check(text):
    """Returns the list of problems found in a graph; empty when it follows the layers."""
    nodes, edges = read_graph(text)
    # The legend's nodes ("legendNodeN") are not read. A graph without any target of ours was not
    # understood: failing beats passing on nothing.
    ours = {nid: name for nid, (name, shape) in nodes.items() if not is_external(name, shape)}
    if not ours:
        raise GraphError("no targets of ours found: is it CMake's --graphviz output?")
    problems = []
    layers = {}
    for nid, name in sorted(ours.items(), key=lambda item: item[1]):
        layer, error = layer_of(name)
        if error:
            problems.append(error)
        else:
            layers[nid] = layer
    for src, dst in edges:
        if src not in layers or dst not in layers:
            continue  # external, or a target already reported without a layer
        a, b = layers[src], layers[dst]
        if a == b or b in ALLOWED.get(a, []):
            continue
        allowed = ", ".join(ALLOWED.get(a, [])) or "nothing of ours"
        problems.append("%s (%s) must not depend on %s (%s): layer %s may depend on %s" % (
            ours[src], a, ours[dst], b, a, allowed))
    return sorted(set(problems)), len(ours)


def configure_graph(source, build, cmake_args):
    """Configures the tree with every target into build and returns the graph file's path."""
    dot = os.path.join(build, "graphviz", "deps.dot")
    cmd = [os.environ.get("CMAKE", "cmake"), "-S", source, "-B", build, "-DTAVRO_BUILD_TESTS=ON",
           "-DTAVRO_BUILD_BENCH=ON", "--graphviz=" + dot] + cmake_args
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    if r.returncode != 0:
        raise GraphError("configuring %s failed:\n%s" % (source, r.stdout))
    return dot


def main(argv):
    if len(argv) >= 4 and argv[1] == "--configure":
        try:
            path = configure_graph(argv[2], argv[3], argv[4:])
        except (OSError, GraphError) as e:
            sys.stderr.write("check_architecture: %s\n" % e)
            return 2
    elif len(argv) == 2:
        path = argv[1]
    else:
        sys.stderr.write(__doc__)
        return 2
    try:
        with open(path, encoding="utf-8") as f:
            problems, count = check(f.read())
    except (OSError, GraphError) as e:
        sys.stderr.write("check_architecture: cannot check %s: %s\n" % (path, e))
        return 2
    for p in problems:
        sys.stderr.write("check_architecture: %s\n" % p)
    if problems:
        return 1
    print("check_architecture: the dependencies of %d targets follow the layers" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
