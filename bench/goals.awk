# SPDX-License-Identifier: AGPL-3.0-or-later
# Reads the benchmarks' output and passes it on, marking each figure that states its goal,
# "... 0.52  (goal: at most 1.0)", with MET or NOT MET, and ends with the list of goals not met.
# The figure is the last number before "(goal"; a line that already says "NOT MET" counts as
# not met. Goals: "at most X", "at least X", "within X" or "under X" (at most), "within X to Y".
#
#   bench/run ... | awk -f bench/goals.awk

function last_number(text,    n, i, parts, v) {
  gsub(/[x%]/, " ", text)
  n = split(text, parts, /[ \t:=,()\/]+/)
  for (i = n; i >= 1; i--)
    if (parts[i] ~ /^-?[0-9]+(\.[0-9]+)?$/) return parts[i]
  return ""
}

{
  line = $0
  at = index(line, "(goal")
  if (at == 0) { print line; fflush(); next }
  goal = substr(line, at)
  figure = last_number(substr(line, 1, at - 1))
  verdict = ""
  if (line ~ /NOT MET/) verdict = "NOT MET"
  else if (goal ~ /^\(goal: yes\)/) verdict = "MET"
  else if (figure != "") {
    if (match(goal, /within [0-9.]+ to [0-9.]+/)) {
      split(substr(goal, RSTART + 7, RLENGTH - 7), range, / to /)
      verdict = (figure + 0 >= range[1] + 0 && figure + 0 <= range[2] + 0) ? "MET" : "NOT MET"
    } else if (match(goal, /(at most|within|under) [0-9.]+/)) {
      bound = substr(goal, RSTART, RLENGTH); sub(/^[^0-9]*/, "", bound)
      verdict = figure + 0 <= bound + 0 ? "MET" : "NOT MET"
    } else if (match(goal, /at least [0-9.]+/)) {
      bound = substr(goal, RSTART, RLENGTH); sub(/^[^0-9]*/, "", bound)
      verdict = figure + 0 >= bound + 0 ? "MET" : "NOT MET"
    }
  }
  if (verdict == "") { print line; fflush(); next }
  if (line !~ /NOT MET/) line = line "  " verdict
  print line
  fflush()
  if (verdict == "NOT MET") {
    name = substr(line, 1, at - 1)
    sub(/^[ \t]+/, "", name); sub(/[ \t]+$/, "", name)
    unmet[++count] = name " " goal
  }
}

END {
  print ""
  if (count == 0) { print "Goals not met: none."; exit }
  printf "Goals not met (%d):\n", count
  for (i = 1; i <= count; i++) printf "  %s\n", unmet[i]
}
