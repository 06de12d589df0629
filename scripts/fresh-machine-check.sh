#!/usr/bin/env bash
# Tries the README's two commands as a new user would on a fresh Debian 12. It makes a minimal
# Debian 12 tree with debootstrap in a scratch folder (from the Debian mirror this machine's apt
# sources name), puts the committed tree in (`git archive HEAD`: what a clone gets, without
# files that were never committed) together with this machine's CA certificates and npm
# configuration (so the package registries answer inside as they do outside), runs
# scripts/test.sh there, then scripts/run.sh under Xvfb until the window shows. Each runs chrooted
# in a private mount namespace and a pid namespace of its own, with /proc, /dev and /sys mounted.
# The tree is bound onto itself (so that its "/" is a mount point, as on a real machine, and the
# tests that make mount namespaces of their own run) and has one tmpfs on /tmp for the whole check
# (Debian 13's default); it has no /etc/hosts, so that nothing may resolve "localhost". The
# install step (scripts/install-deps.sh, test.sh's first step) runs on this machine's network;
# test.sh and run.sh run in a network namespace of their own with only a loopback, so that no test
# shares a port with the machine's other work or reaches the network, and test.sh's install step
# then finds nothing missing. Then a clone of the commit in the tree's /tmp runs test.sh too, with
# git installed for it and removed afterwards. Prints each phase's time, what the install step
# brought and which tests skipped and why. Run it, as root, whenever the set-up changes.
#
#   scripts/fresh-machine-check.sh [--keep] [--runs N] [--disk-tmp] [--hosts] [SCRATCH]
#
# SCRATCH (default: a new folder under /var/tmp) holds the tree and the logs; it is removed at
# the end unless --keep is given. --runs N runs scripts/test.sh N times in a row (default 1), to
# catch tests that fail now and then. --disk-tmp keeps the tree's /tmp on its disk, and --hosts
# writes the /etc/hosts that Debian's installer writes. Needs git, debootstrap (installed when
# missing), unshare and about 6 GB of disk, and up to 4 GB of memory for the clone in the tmpfs.
# Under taskset, the build and the tests use only the cores given.
set -euo pipefail
args=("$@")
src=$(cd "$(dirname "$0")/.." && pwd)
[ -f "$src/scripts/test.sh" ] || { echo "fresh-machine: $src is not a Zelvo work tree" >&2; exit 1; }

keep=false
runs=1
tmpfs_tmp=true
hosts=false
while [ $# -gt 0 ]; do
  case $1 in
    --keep) keep=true; shift ;;
    --runs) runs=$2; shift 2 ;;
    --disk-tmp) tmpfs_tmp=false; shift ;;
    --hosts) hosts=true; shift ;;
    -*) echo "usage: $0 [--keep] [--runs N] [--disk-tmp] [--hosts] [SCRATCH]" >&2; exit 2 ;;
    *) break ;;
  esac
done

say() { echo "fresh-machine: $*"; }
fail() { say "$*" >&2; exit 1; }
[[ $runs =~ ^[1-9][0-9]*$ ]] || fail "--runs takes a number of runs, 1 or more, not \"$runs\""
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot and mounts)"
# Every mount below is this script's own and goes when it ends.
if [ "${ZELVO_FRESH_MOUNTS:-}" != private ]; then
  ZELVO_FRESH_MOUNTS=private exec unshare --mount --propagation private -- "$0" "${args[@]}"
fi
commit=$(git -C "$src" rev-parse --verify -q HEAD) || fail "$src is not a git work tree with a commit: the check takes the committed tree"
if ! command -v debootstrap >/dev/null; then
  say "installing debootstrap"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap >/dev/null ||
    fail "could not install debootstrap: apt-get install debootstrap"
fi

scratch=${1:-$(mktemp -d /var/tmp/zelvo-fresh-XXXXXX)}
mkdir -p "$scratch"
scratch=$(cd "$scratch" && pwd)
root=$scratch/root
[ ! -e "$root" ] || fail "$root exists already: give a new scratch folder"
if ! $keep; then
  trap 'umount -R "$root" 2>/dev/null || true; rm -rf --one-file-system "$root"' EXIT
fi

. "$src/scripts/phase.sh"

# The first URI of an enabled Debian source for a suite, from one-line and deb822 source files.
source_uri() {
  local suite=$1 f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v suite="$suite" '$1 == "deb" { i = 2; if ($2 ~ /^\[/) while ($i !~ /\]$/) i++; if ($2 ~ /^\[/) i++;
                                         if ($(i + 1) == suite) { print $i; exit } }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v suite="$suite" '
      function flush(  n, s, i, u) {
        if (!found && types ~ /(^| )deb( |$)/ && tolower(enabled) != "no") {
          n = split(suites, s, " ")
          for (i = 1; i <= n; i++) if (s[i] == suite) { split(uris, u, " "); print u[1]; found = 1; exit }
        }
        types = uris = suites = enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      { field = tolower($1); sub(/^[^:]*:[ \t]*/, "") }
      field == "types:" { types = $0 } field == "uris:" { uris = $0 }
      field == "suites:" { suites = $0 } field == "enabled:" { enabled = $0 }
      END { flush() }' "$f"
  done
}
mirror=$(source_uri bookworm | head -1)
[ -n "$mirror" ] || fail "no Debian 12 (bookworm) source in /etc/apt/sources.list*"

# Inside the tree, chrooted, as a login shell of root with a clean environment, in a pid
# namespace of its own; $1 is "host" for this machine's network, "own" for a network namespace
# of its own with only a loopback.
in_tree() {
  local net=$1 command=$2
  local -a env=(HOME=/root TERM="${TERM:-dumb}" PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
  local v
  for v in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
    [ -z "${!v:-}" ] || env+=("$v=${!v}")
  done
  local -a ns=(--mount --pid --fork)
  [ "$net" = own ] && ns+=(--net)
  unshare "${ns[@]}" -- /bin/bash -euc '
    root=$1; net=$2; shift 2
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    [ "$net" != own ] || ip link set lo up
    exec chroot "$root" /usr/bin/env -i "$@"' in-tree "$root" "$net" "${env[@]}" /bin/bash -lc "$command"
}

# The tree as a mount point of its own, and its /tmp, for every phase from here on.
mount_tree() {
  mount --bind "$root" "$root"
  ! $tmpfs_tmp || mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
}

make_tree() {
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$scratch/debootstrap.log" 2>&1 || {
    tail -20 "$scratch/debootstrap.log"
    return 1
  }
  # Debian packages only: the suites a Debian 12 installation has, from this machine's mirrors.
  local updates security
  updates=$(source_uri bookworm-updates | head -1)
  security=$(source_uri bookworm-security | head -1)
  {
    echo "deb $mirror bookworm main"
    [ -z "$updates" ] || echo "deb $updates bookworm-updates main"
    [ -z "$security" ] || echo "deb $security bookworm-security main"
  } >"$root/etc/apt/sources.list"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  # debootstrap writes no hosts file; Debian's installer writes this one.
  if $hosts; then
    printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\nff02::1\t\tip6-allnodes\nff02::2\t\tip6-allrouters\n' \
      >"$root/etc/hosts"
  fi
  say "Debian $(cat "$root/etc/debian_version") from $mirror: $(packages_in_tree) packages, $(du -sxm "$root" | cut -f1) MB"
}

copy_in() {
  # The CA bundle as it is, and the local authorities that Debian's ca-certificates adds to the
  # bundle it makes when it gets installed inside.
  mkdir -p "$root/etc/ssl/certs" "$root/usr/local/share/ca-certificates"
  cp -L /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/"
  if compgen -G "/usr/local/share/ca-certificates/*" >/dev/null; then
    cp -rL /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/"
  fi
  local f
  for f in /etc/npmrc /usr/etc/npmrc /usr/local/etc/npmrc; do
    [ ! -f "$f" ] || { mkdir -p "$root$(dirname "$f")"; cp "$f" "$root$f"; }
  done
  [ ! -f "$HOME/.npmrc" ] || cp "$HOME/.npmrc" "$root/root/.npmrc"

  # The committed tree, as a clone has it: changes and files not committed are not in it.
  mkdir -p "$root/root/zelvo"
  git -C "$src" archive --format=tar "$commit" | tar -C "$root/root/zelvo" -xf -
  local changed
  changed=$(git -C "$src" status --porcelain --untracked-files=normal | wc -l)
  [ "$changed" -eq 0 ] || say "note: $changed changed or untracked paths of the work tree are not in the check"
  say "put commit ${commit:0:12} ($(du -sm "$root/root/zelvo" | cut -f1) MB) at /root/zelvo"
  # The same commit with its history, for the clone.
  git -C "$src" bundle create -q "$root/root/zelvo.bundle" HEAD
  [ "$(git bundle list-heads "$root/root/zelvo.bundle" HEAD | cut -d' ' -f1)" = "$commit" ] ||
    fail "HEAD of $src moved while the check copied it: run the check again"
}

packages_in_tree() {
  chroot "$root" dpkg-query -W -f='${db:Status-Abbrev}\n' | grep -c '^ii'
}

# test.sh's first step, the only one that needs the network, on this machine's network: the
# tests then run without it, and test.sh's own install step finds nothing missing.
install_deps() {
  in_tree host "cd $1 && scripts/install-deps.sh" 2>&1 | tee "$2"
}

# Run $1 of test.sh.
run_tests() {
  local log=$scratch/test.log
  [ "$1" -eq 1 ] || log=$scratch/test-$1.log
  local status=0
  in_tree own 'cd /root/zelvo && scripts/test.sh' 2>&1 | tee "$log" || status=$?
  skipped /root/zelvo
  return $status
}

# test.sh from a clone in the tree's /tmp, with git installed for this run only.
run_clone() {
  local packages status=0
  packages=$(chroot "$root" dpkg-query -W -f='${Package}\n' | sort)
  in_tree host 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends git >/dev/null &&
                git -c advice.detachedHead=false clone -q /root/zelvo.bundle /tmp/zelvo' || status=$?
  [ $status -ne 0 ] || install_deps /tmp/zelvo "$scratch/install-clone.log" >/dev/null || status=$?
  [ $status -ne 0 ] || in_tree own 'cd /tmp/zelvo && scripts/test.sh' 2>&1 | tee "$scratch/test-clone.log" || status=$?
  skipped /tmp/zelvo
  rm -rf --one-file-system "$root/tmp/zelvo"
  local added
  added=$(comm -13 <(echo "$packages") <(chroot "$root" dpkg-query -W -f='${Package}\n' | sort))
  [ -z "$added" ] || in_tree host "DEBIAN_FRONTEND=noninteractive apt-get purge -y -q $(echo $added) >/dev/null" || status=$?
  ! chroot "$root" dpkg-query -W -f='${db:Status-Abbrev}\n' git 2>/dev/null | grep -q '^ii' || { say "git is still installed"; status=1; }
  return $status
}

# What the last test run in $1 skipped, and why: ctest names a test file with a skip, or a
# GoogleTest case that skipped, only as skipped.
skipped() {
  local tests=$root$1/build/Testing/Temporary/LastTest.log
  [ -f "$tests" ] || return 0
  awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3 }
       / # SKIP/ { sub(/^.* # SKIP */, ""); printf "fresh-machine: skipped in %s: %s\n", name, $0; n++ }
       /^[^ ].*:[0-9]+: Skipped$/ { gtest = 1; why = ""; next }
       gtest && /^\[  SKIPPED \] / { printf "fresh-machine: skipped in %s: %s\n", name, why == "" ? "(no reason given)" : why; n++; gtest = 0; next }
       gtest && NF { why = why == "" ? $0 : why " " $0 }
       END { if (!n) print "fresh-machine: no test skipped" }' "$tests"
}

# run.sh starts the window on a virtual screen; the phase ends when the window shows (a
# screenshot is kept in SCRATCH) or run.sh ends first, whose last lines then say why.
run_app() {
  in_tree own '
    cd /root/zelvo
    Xvfb -displayfd 5 -screen 0 1600x1000x24 -nolisten tcp 5>/tmp/display 2>/tmp/xvfb.log &
    xvfb=$!
    for _ in $(seq 100); do [ -s /tmp/display ] && break; sleep 0.2; done
    export DISPLAY=:$(cat /tmp/display)
    openbox >/tmp/openbox.log 2>&1 &
    wm=$!
    QTWEBENGINE_DISABLE_SANDBOX=1 scripts/run.sh >/root/run.log 2>&1 &
    app=$!
    shown=""
    for _ in $(seq 600); do
      kill -0 $app 2>/dev/null || break
      shown=$(xdotool search --onlyvisible --pid $app 2>/dev/null | head -1) && [ -n "$shown" ] && break
      sleep 1
    done
    status=0
    if [ -n "$shown" ]; then
      sleep 5
      import -window root /root/run.png
      echo "run.sh: window \"$(xdotool getwindowname "$shown")\" shown, $(xdotool getwindowgeometry "$shown" | grep -o "[0-9]*x[0-9]*$")"
      kill -TERM $app; wait $app || true
    else
      wait $app || status=$?
      echo "run.sh: no window; it ended with exit status $status"
      [ $status -ne 0 ] || status=1
    fi
    echo "run.sh: its last lines:"
    tail -5 /root/run.log
    kill $wm $xvfb 2>/dev/null || true
    exit $status
  '
  [ ! -f "$root/root/run.png" ] || { cp "$root/root/run.png" "$scratch/run.png"; say "screenshot: $scratch/run.png"; }
  cp "$root/root/run.log" "$scratch/run.log" 2>/dev/null || true
}

figures() {
  local after
  after=$(packages_in_tree)
  mb() { du -sm "$root$1" 2>/dev/null | cut -f1 || echo 0; }
  say "packages: $before installed after debootstrap, $after after test.sh: $((after - before)) brought in"
  grep -E '^(Need to get|After this operation)' "$scratch/install.log" | sed 's/^/fresh-machine: apt: /' || true
  say "disk: the tree grew from $disk_before MB to $(du -sxm "$root" | cut -f1) MB; of it Node.js 20" \
      "$(mb /usr/local/lib/node_modules) MB, node_modules $(mb /root/zelvo/node_modules) MB, build/" \
      "$(mb /root/zelvo/build) MB, the compiler cache $(mb /root/.cache/ccache) MB, and the downloaded" \
      "packages that apt keeps $(mb /var/cache/apt/archives) MB and npm $(mb /root/.npm) MB"
}

say "scratch folder $scratch; /tmp $($tmpfs_tmp && echo "on a tmpfs" || echo "on disk"), $($hosts && echo "with" || echo "without") /etc/hosts"
phase "fresh-machine: debootstrap" make_tree
phase "fresh-machine: copy" copy_in
mount_tree
before=$(packages_in_tree)
disk_before=$(du -sxm "$root" | cut -f1)
# A failing test run still shows the figures and whether run.sh reaches the window.
status=0
phase "fresh-machine: install" install_deps /root/zelvo "$scratch/install.log" || status=$?
phase "fresh-machine: scripts/test.sh" run_tests 1 || status=$?
figures
failed_runs=$((status != 0))
for ((run = 2; run <= runs; run++)); do
  phase "fresh-machine: scripts/test.sh, run $run of $runs" run_tests $run || { status=1; failed_runs=$((failed_runs + 1)); }
done
[ "$runs" -eq 1 ] || say "scripts/test.sh: $((runs - failed_runs)) of $runs runs passed"
phase "fresh-machine: scripts/test.sh in a clone in /tmp" run_clone || status=$?
phase "fresh-machine: scripts/run.sh" run_app || status=$?
exit $status
