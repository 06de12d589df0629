# Sourced by the scripts: `phase NAME COMMAND...` runs COMMAND (a function too, with `set -e` in
# force inside it) and prints how long it took, also when it fails; its exit status is COMMAND's.
phase() {
  local name=$1 start=$SECONDS status errexit=$-
  shift
  echo "== $name"
  set +e
  (set -e; "$@")
  status=$?
  [[ $errexit != *e* ]] || set -e
  local took=$((SECONDS - start)) result=""
  [ $status -eq 0 ] || result=" and FAILED (exit status $status)"
  printf '%s took %dm %02ds%s\n' "$name" $((took / 60)) $((took % 60)) "$result"
  return $status
}
