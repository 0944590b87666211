#!/usr/bin/env bash
# Builds the library with clang's thread-safety analysis as errors, in
# build-thread-safety/: every field a lock guards must be touched with that
# lock held (util/thread_annotations.h). Any warning fails the build.
#
#   scripts/thread_safety.sh
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang++ >/dev/null || ! command -v clang >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  $sudo apt-get install -y clang
fi

dir=build-thread-safety
# The library alone: the analysis has nothing to say about the tests, and
# the static C++ runtime is gcc's. The analysis is the compiler's front end,
# which warns the same at any optimisation level, so nothing is optimised:
# the objects are thrown away. (ccache is used when installed: see
# cmake/build_speed.cmake.)
CC=clang CXX=clang++ cmake -S . -B "$dir" -DBUILD_TESTING=OFF -DORVANE_STATIC_RUNTIME=OFF \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target orvane_core
