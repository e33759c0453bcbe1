# Reads the ratio lines of one or more runs of bench/run (one file a run, in run order) and
# prints, for mode=summary, a table of every figure across the runs, or, for mode=report, the
# same as Markdown with the placements of each figure side by side.
# -v why=FILE: the known causes of figures that move between runs ("NAME: cause" a line, NAME
# without its placement); each figure that moves more than 15 % is listed with its cause.
# A line: "ratio NAME VALUE goal GOAL [min MIN max MAX]".
function sorted_median(list, n,    a, i, j, t) {
    for (i = 1; i <= n; i++) a[i] = list[i]
    for (i = 2; i <= n; i++)
        for (j = i; j > 1 && a[j - 1] > a[j]; j--) {
            t = a[j]; a[j] = a[j - 1]; a[j - 1] = t
        }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function fmt(v) {
    return (v >= 100 || v <= -100) ? sprintf("%.0f", v) : sprintf("%.3g", v)
}
# Whether value meets goal: a ceiling, a floor (">=G"), or none ("info", "-").
function meets(value, goal) {
    if (goal == "info" || goal == "-") return "-"
    if (substr(goal, 1, 2) == ">=") return value + 0 >= substr(goal, 3) + 0 ? "yes" : "NO"
    return value + 0 <= goal + 0 ? "yes" : "NO"
}
function better(a, b, goal) {
    if (substr(goal, 1, 2) == ">=") return a + 0 >= b + 0 ? a : b
    return a + 0 <= b + 0 ? a : b
}
BEGIN {
    if (why != "")
        while ((getline line < why) > 0) {
            if (line ~ /^#/ || index(line, ": ") == 0) continue
            cause[substr(line, 1, index(line, ": ") - 1)] = substr(line, index(line, ": ") + 2)
        }
}
function base_of(name) {
    return index(name, "@") > 0 ? substr(name, 1, index(name, "@") - 1) : name
}
function cause_of(name) {
    return base_of(name) in cause ? cause[base_of(name)] : "no cause known; take it again on a quiet machine"
}
# The figures that moved, each with its cause, in the form of the mode.
function list_moving(markdown,    k, name, any) {
    if (runs < 2) return
    for (k = 1; k <= names; k++) {
        name = order[k]
        if (far[name] <= 0.15) continue
        if (!any && markdown) { print ""; print "## Figures that move more than 15 % between runs"; print "" }
        if (!any && !markdown) { print ""; print "figures that move more than 15 % between runs:" }
        any = 1
        if (markdown) printf "- %s (%.0f %% from the median): %s\n", name, 100 * far[name], cause_of(name)
        else printf "  %s (%.0f %%): %s\n", name, 100 * far[name], cause_of(name)
    }
}
FNR == 1 { runs++ }
$1 == "ratio" && NF >= 5 {
    name = $2
    if (!(name in seen)) { seen[name] = 1; order[++names] = name }
    value[name, runs] = $3
    count[name]++
    goal[name] = $5
    spread[name] = (NF >= 9 && $6 == "min" && $8 == "max") ? $7 "-" $9 : "-"
    base = base_of(name)
    at = index(name, "@") > 0 ? substr(name, index(name, "@") + 1) : ""
    if (!(base in bseen)) { bseen[base] = 1; border[++bases] = base }
    placed[base, at] = name
    if (at != "") { if (!(at in pseen)) { pseen[at] = 1; porder[++places] = at } }
}
END {
    for (k = 1; k <= names; k++) {
        name = order[k]; n = 0
        for (r = 1; r <= runs; r++) if ((name, r) in value) list[++n] = value[name, r]
        med[name] = sorted_median(list, n)
        far[name] = 0
        for (i = 1; i <= n; i++) {
            d = med[name] != 0 ? (list[i] - med[name]) / med[name] : (list[i] != 0)
            if (d < 0) d = -d
            if (d > far[name]) far[name] = d
        }
        nruns[name] = n
    }
    if (mode == "summary") {
        printf "%-48s", "figure"
        for (r = 1; r <= runs; r++) printf " %9s", "run " r
        printf " %9s %9s %8s %5s\n", "median", "farthest", "goal", "met"
        for (k = 1; k <= names; k++) {
            name = order[k]
            printf "%-48s", name
            for (r = 1; r <= runs; r++) printf " %9s", ((name, r) in value) ? value[name, r] : "-"
            printf " %9s %8.0f%% %8s %5s%s\n", fmt(med[name]), 100 * far[name], goal[name], \
                meets(med[name], goal[name]), ((runs > 1 && far[name] > 0.15) ? "  moves" : "")
        }
        list_moving(0)
        exit
    }
    print "## Every figure"
    print ""
    printf "| figure | goal | median | met |"
    for (r = 1; r <= runs; r++) printf " run %d |", r
    print " farthest from the median | rounds' spread (last run) |"
    printf "|---|---|---|---|"
    for (r = 1; r <= runs; r++) printf "---|"
    print "---|---|"
    for (k = 1; k <= names; k++) {
        name = order[k]
        printf "| %s | %s | %s | %s |", name, goal[name], fmt(med[name]), meets(med[name], goal[name])
        for (r = 1; r <= runs; r++) printf " %s |", ((name, r) in value) ? value[name, r] : "-"
        printf " %.0f %%%s | %s |\n", 100 * far[name], (far[name] > 0.15 ? " (moves)" : ""), spread[name]
    }
    list_moving(1)
    if (places == 0) exit
    print ""
    print "## Placements (median of the runs)"
    print ""
    printf "| figure | goal |"
    for (p = 1; p <= places; p++) printf " @%s |", porder[p]
    print " met in the better placement |"
    printf "|---|---|"
    for (p = 1; p <= places; p++) printf "---|"
    print "---|"
    for (b = 1; b <= bases; b++) {
        base = border[b]; best = ""; g = "-"; any = 0
        for (p = 1; p <= places; p++) if ((base, porder[p]) in placed) any = 1
        if (!any) continue
        printf "| %s |", base
        line = ""
        for (p = 1; p <= places; p++) {
            if ((base, porder[p]) in placed) {
                name = placed[base, porder[p]]; g = goal[name]
                line = line sprintf(" %s |", fmt(med[name]))
                best = best == "" ? med[name] : better(best, med[name], g)
            } else line = line " - |"
        }
        printf " %s |%s %s |\n", g, line, meets(best, g)
    }
}
