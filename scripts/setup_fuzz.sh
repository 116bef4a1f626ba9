#!/usr/bin/env bash
# Installs what `make fuzz` needs beyond `make setup`: AFL++ (Debian's afl++,
# whose runtime and libFuzzer-compatible driver the harnesses link).
set -euo pipefail
if [ -f /usr/lib/afl/libAFLDriver.a ] && command -v afl-fuzz >/dev/null; then exit 0; fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq afl++
