#!/bin/sh
# The engine's speed figures in one go: the queue's makespan against its ideal for 2, 4 and 8
# videos, the original-audio extraction against a bare stream copy, cue building / SRT writing /
# SRT reading from 10,000 to 1.6 million words against python3-srt, and the figures that must
# hold meanwhile (cancel -> ffmpeg gone, peak RSS for 20 and 180 minutes). Each part prints its
# own summary (min / median over repeated runs, ratios taken inside one run) and the load
# average beside it; everything is also kept in the log file.
#
#   bench/speed_figures.sh [build dir] [log file]
#
# Run counts: MAKESPAN_RUNS_2 (5), MAKESPAN_RUNS_4 (5), MAKESPAN_RUNS_8 (3), COPY_RUNS (9),
# FORMATS_REPS (5); PARTS picks some of "makespan copy formats held" (all by default). About
# 22 minutes with the defaults; build first:
#   cmake --build --preset default -j4 --target pipeline_bench formats_bench
set -eu
build=${1:-build/default}
log=${2:-speed-figures.log}
bench="$build/bench"
for program in "$bench/pipeline_bench" "$bench/formats_bench"; do
  [ -x "$program" ] || { echo "speed_figures: $program is not built" >&2; exit 1; }
done
: >"$log"

section() {
  printf '\n=== %s\n=== %s; %s\n' "$1" "$(date -u '+%F %T UTC')" "$(uptime | sed 's/^ *//')" |
    tee -a "$log"
}

section "commit $(git -C "$(dirname "$0")" rev-parse --short HEAD 2>/dev/null || echo '?'), $(nproc) CPUs"
parts=" ${PARTS:-makespan copy formats held} "
case $parts in *" makespan "*) ;; *) skip_makespan=1 ;; esac
for videos in 2 4 8; do
  [ -z "${skip_makespan:-}" ] || break
  case $videos in
    2) runs=${MAKESPAN_RUNS_2:-5} ;;
    4) runs=${MAKESPAN_RUNS_4:-5} ;;
    *) runs=${MAKESPAN_RUNS_8:-3} ;;
  esac
  section "makespan, $videos videos of 10 minutes, STT 12 s + chat 2 s, $runs runs"
  "$bench/pipeline_bench" makespan --videos "$videos" --runs "$runs" 2>&1 | tee -a "$log"
done
case $parts in *" copy "*)
section "original-audio extraction, 20 minutes, ${COPY_RUNS:-9} runs"
"$bench/pipeline_bench" copy-extract --minutes 20 --runs "${COPY_RUNS:-9}" 2>&1 | tee -a "$log"
;; esac
case $parts in *" formats "*)
section "build_cues / format_srt / parse_srt, ${FORMATS_REPS:-5} repetitions"
"$bench/formats_bench" --benchmark_repetitions="${FORMATS_REPS:-5}" 2>&1 | tee -a "$log"
;; esac
case $parts in *" held "*)
section "cancel_job -> ffmpeg gone, 20 runs"
"$bench/pipeline_bench" cancel --runs 20 2>&1 | tee -a "$log"
for minutes in 20 180; do
  section "peak RSS, $minutes minutes"
  "$bench/pipeline_bench" rss --minutes "$minutes" 2>&1 | tee -a "$log"
done
;; esac
section "done"
