"""Shared start of the mesh benchmarks: the Release binaries of the build directory given
as the first argument (default build/bench) and the e2e helpers that start real nodes."""
import os
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "bench"))
os.environ.setdefault("KIVO_NODE_BIN", os.path.join(build, "src", "app", "kivo-node"))
os.environ.setdefault("KIVO_SIGNAL_BIN", os.path.join(build, "tools", "signal", "kivo-signal"))
sys.path.insert(0, os.path.join(root, "tests", "e2e"))

import meshproc  # noqa: E402

# The benches measure the node, not its debug logging.
meshproc.MESH_ENV["LOG_LEVEL"] = "info"
