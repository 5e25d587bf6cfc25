#!/usr/bin/env bash
# Fuzzes one target from its committed seeds for PLUMORA_FUZZ_SECONDS (20 unless set).
# Usage: run_fuzzer.sh FUZZER SEED_DIR WORK_DIR
# New inputs collect in WORK_DIR/corpus (kept between runs); an input that breaks the target is
# written to WORK_DIR/ and the run fails.
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3
mkdir -p "$work/corpus"
exec "$fuzzer" -max_total_time="${PLUMORA_FUZZ_SECONDS:-20}" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds"
