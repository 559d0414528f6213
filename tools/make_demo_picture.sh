#!/usr/bin/env bash
# Makes docs/demo-run.svg, the picture of a demo run that the docs show: the demo paced at the
# line's real 9600 bit/s, on a radio that asks for record 3 twice more and whose personality
# the flashing corrupts, so that the picture shows a resend and a restore; its replies come
# in bursts of up to 16 bytes, as from a UART's FIFO. About a minute. The paths are given
# from the top of the tree, so that the picture's title names no folder of this machine.
#   tools/make_demo_picture.sh
set -euo pipefail
cd "$(dirname "$0")/.."
exec tools/demo.sh --paced --build-dir build --picture docs/demo-run.svg \
  examples/demo_firmware.hex -- --fifo 16 --resend 3:2 --corrupt 10
