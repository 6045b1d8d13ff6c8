# SPDX-License-Identifier: AGPL-3.0-or-later
# Sums `tables_bench makers` lines by maker and rule style and prints one line a style with
# find_tables' share of the known cells beside tabula's, the goal being tabula's share; then
# the rows dropped, the empty columns made and the tables counted, each with its goal. Payslips
# and receipts, shapes the finder was never tuned on, are summed apart.
function held(doc) { return doc ~ /-(payslip|receipt)-/ }
{
  for (i = 1; i < NF; i += 2) v[$i] = $(i + 1)
  key = (held(v["doc"]) ? "held" : "tuned") " " v["maker"] " " v["style"]
  if (!(key in cells)) order[++n] = key
  cells[key] += v["cells"]; ours[key] += v["ours_agreed"]; drop[key] += v["ours_dropped"]
  if ("tabula_agreed" in v) { theirs[key] += v["tabula_agreed"]; tdrop[key] += v["tabula_dropped"]; tabula = 1 }
  empty += v["empty_columns"]; dropped += v["ours_dropped"]; rows += v["rows"]
  if (v["doc"] ~ /captions/) { got += v["tables"]; want += v["want_tables"] }
  if (v["tables"] != v["want_tables"]) miscount = miscount " " v["doc"] "(" v["tables"] "/" v["want_tables"] ")"
  delete v
}
function show(part, title,    k, key, p, line) {
  print title
  for (k = 1; k <= n; k++) {
    key = order[k]; split(key, p, " ")
    if (p[1] != part) continue
    line = sprintf("  %-9s %-9s %5d cells", p[2], p[3], cells[key])
    if (tabula) line = line sprintf("  tabula %.3f (%d rows dropped)", theirs[key] / cells[key], tdrop[key])
    line = line sprintf("  rows dropped %d  find_tables %.3f", drop[key], ours[key] / cells[key])
    if (tabula) line = line sprintf(" (goal: at least %.3f)", theirs[key] / cells[key])
    print line
  }
}
END {
  show("tuned", "  statements, invoices and captioned tables:")
  show("held", "  payslips and receipts (never tuned on):")
  printf "  rows find_tables dropped, of %d known rows: %d (goal: at most 0)\n", rows, dropped
  printf "  empty columns find_tables made: %d (goal: at most 0)\n", empty
  printf "  captioned tables found as tables of their own: %d of %d (goal: within %d to %d)\n", got, want, want, want
  if (miscount != "") print "  documents with a different number of tables:" miscount
}
