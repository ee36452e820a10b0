#!/bin/sh
# Starts the stand-in launcher server with the demo accounts ("player" or "player@example.com",
# password "ember") and the demo build at version 1.0.0 on 127.0.0.1:8080. Extra arguments are
# passed on (for example --log /tmp/devserver.log or --port 0). Builds the server first.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
preset=${PRESET:-dev}
cmake --build --preset "$preset" --target launcher-devserver >&2
exec "$root/build/$preset/devserver/launcher-devserver" \
    --config "$root/devserver/demo-config.json" \
    --build "$root/build/$preset/devserver/demo-build" "$@"
