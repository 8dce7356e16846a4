#!/usr/bin/env bash
# The README's pictures of the panel (docs/tab-*.png): the panel on a virtual display at 96 dpi,
# running an agent on a broker of its own with the simulator's default bench. Argument: the plain
# build folder (default build), with panel_screenshots, the simulator and the port redirection.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build}")

source tests/support/services.sh screenshots
start_simulator "$build"/src/sim/orvanta-instrument-sim
start_broker

ORVANTA_VISA_LIBRARY=builtin ORVANTA_VISA_RESOURCES="$work/resources" ORVANTA_TEST_BROKER_PORT="$port" \
  LD_PRELOAD="$build/tests/support/liborvanta_port_redirect.so" \
  xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96" "$build/tests/panel/panel_screenshots" docs 2> "$work/panel.err" ||
  { cat "$work/panel.err" >&2; exit 1; }
echo "docs/tab-general.png, docs/tab-devices.png, docs/tab-about.png written"
