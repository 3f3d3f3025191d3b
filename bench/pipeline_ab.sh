#!/usr/bin/env bash
# Revision A against revision B on the work of BenchmarkRun past its reads:
# the files from memory through csv2float_append, and the sum. Both
# revisions are built into one program (bench/pipeline_side.cpp, their
# namespaces renamed) and run in turn, round by round, pinned to one core:
# on a noisy machine a change of a few per cent shows there when two
# separate programs, timed one after the other, cannot show it. A side
# built twice from one revision gives about 1.00; swap A and B to see
# what the place in the program adds.
#
# Usage: bench/pipeline_ab.sh REV_A REV_B [--data DIR] [--column N]
#                             [--rounds N] [--cpu N]
# REV_A, REV_B: git revisions, or "." for the working tree. The default data
# is the committed benchmark set, column 2, 400 rounds, processor 14.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 2 ] || { sed -n '2,15p' "$0" >&2; exit 2; }
rev_a=$1
rev_b=$2
shift 2
data=$root/tally/testdata/benchmark
column=2
rounds=400
cpu=14
while [ $# -gt 0 ]; do
  case $1 in
    --data) data=$2 ;;
    --column) column=$2 ;;
    --rounds) rounds=$2 ;;
    --cpu) cpu=$2 ;;
    *) echo "pipeline_ab: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree() {  # tree REV DIR: the sources of REV in DIR
  if [ "$1" = . ]; then
    cp -r "$root/base" "$root/tally" "$2/"
  else
    git -C "$root" archive "$1" base tally | tar -x -C "$2"
  fi
}
mkdir -p "$work/a" "$work/b" "$work/obj"
tree "$rev_a" "$work/a"
tree "$rev_b" "$work/b"

flags=(-O3 -DNDEBUG -std=c++20 -ffp-contract=off -fno-fast-math)
pids=()
for side in a b; do
  rename=(-Dbase=base_$side -Dtally=tally_$side)
  # Every source of the module's core, without the tests and their helpers.
  mapfile -t sources < <(cd "$work/$side" && find base tally -name '*.cpp' ! -name '*_test.cpp' ! -name '_testmain.cpp' \
    ! -name 'iotest.cpp' | sort)
  for f in "${sources[@]}"; do
    g++ "${flags[@]}" "${rename[@]}" -I"$work/$side" -c "$work/$side/$f" -o "$work/obj/${side}_${f//\//_}.o" &
    pids+=($!)
  done
  g++ "${flags[@]}" "${rename[@]}" -DPIPELINE_SIDE=pipeline_$side -I"$work/$side" -c "$root/bench/pipeline_side.cpp" \
    -o "$work/obj/${side}_side.o" &
  pids+=($!)
done
g++ "${flags[@]}" -c "$root/bench/pipeline_ab.cpp" -o "$work/obj/driver.o" &
pids+=($!)
for pid in "${pids[@]}"; do wait "$pid"; done
g++ "$work"/obj/*.o -o "$work/pipeline_ab"
taskset -c "$cpu" "$work/pipeline_ab" "$data" "$column" "$rounds"
