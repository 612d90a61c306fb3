# Sourced by the scripts whose last line says how long they and each of their steps took, e.g.
#   run.sh: finished after 1 min 52 s (packages 1 min 2 s, configure 1 s, build 48 s)
# The sourcing script sets timing_label (the line's start), may set timing_quiet_statuses (exit
# statuses that still read "finished", such as 130 for Ctrl-C) and may define before_report,
# which runs at exit before the line is printed.
started=$SECONDS
steps=""

# "75" -> "1 min 15 s"
duration() { (($1 < 60)) && echo "$1 s" || echo "$(($1 / 60)) min $(($1 % 60)) s"; }

# Runs one step and notes its time for the last line.
step() {
  local name=$1 begun=$SECONDS
  shift
  "$@"
  steps+="${steps:+, }$name $(duration $((SECONDS - begun)))"
}

report_time() {
  local status=$? verdict=finished
  [[ -z "$(type -t before_report)" ]] || before_report
  ((status == 0)) || [[ " ${timing_quiet_statuses:-} " == *" $status "* ]] ||
    verdict="failed ($status)"
  printf '%s %s after %s%s\n' "$timing_label" "$verdict" "$(duration $((SECONDS - started)))" \
    "${steps:+ ($steps)}" >&2
}
trap report_time EXIT
