# Sourced by the shell benchmarks: the clock, a figure read from a "key value" file, and the
# better of two runs of a command.

now() { date +%s.%N; }
get() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
took() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
# best <file> <command...>: runs the command twice, keeps the shorter time in <file>.
best() {
  out=$1
  shift
  b=""
  for pass in 1 2; do
    start=$(now)
    "$@" >/dev/null 2>&1
    t=$(took "$start" "$(now)")
    b=$(awk -v t="$t" -v b="$b" 'BEGIN { if (b == "" || t + 0 < b + 0) b = t; print b }')
  done
  echo "$b" > "$out"
}
