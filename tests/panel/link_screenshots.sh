#!/usr/bin/env bash
# Pictures of the status row in each state of the broker link (link-*.png in the folder given,
# default the current one) and of the tray icon in each (tray-*.png), on a virtual display at 96
# dpi. Second argument: the plain build folder (default build), with panel_link_screenshots and
# the port redirection.
set -euo pipefail
folder=$(realpath "${1:-.}")
cd "$(dirname "$0")/../.."
build=$(realpath "${2:-build}")

source tests/support/services.sh link-screenshots
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
: > "$work/resources"
ORVANTA_VISA_LIBRARY=builtin ORVANTA_VISA_RESOURCES="$work/resources" ORVANTA_TEST_BROKER_PORT="$port" \
  LD_PRELOAD="$build/tests/support/liborvanta_port_redirect.so" \
  xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96" "$build/tests/panel/panel_link_screenshots" "$folder" "$port"
