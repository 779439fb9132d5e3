#!/usr/bin/env bash
# The key-token vote on screens read with look-alike misreads: lines and tokens exactly right
# after the line vote alone and after the token vote, clean lines changed, time per screen.
#   bench/token_vote/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
build=bench/build-token-vote
cmake -S bench/token_vote -B "$build" -DCMAKE_BUILD_TYPE=Release$(command -v ccache >/dev/null && echo " -DCMAKE_CXX_COMPILER_LAUNCHER=ccache") >/dev/null
cmake --build "$build" -j"$(nproc)" --target token_vote_bench >/dev/null
"$build/token_vote_bench"
