#!/usr/bin/env bash
# The local demo of quarn: installs what is missing, builds, then takes a
# short narrated tour on this machine alone (loopback only):
#   1. the agent side: a slot's wakeup listener registered with a local relay
#      stand-in, an issue comment event delivered to it, its endpoints,
#      `agent done` and a clean stop with SIGINT;
#   2. the CI side: `quarn ci` against a local HTTPS Forgejo stand-in, with a
#      fake kubectl that serves a task log compressed by the real zstd.
# Everything lives in a temporary directory and every process started here is
# stopped on the way out. Exit status 0 when every step went as expected.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [[ -t 1 ]]; then bold=$'\033[1m' dim=$'\033[2m' plain=$'\033[0m'; else bold="" dim="" plain=""; fi

current_step="set-up"
reported=""
step() {
  current_step=$1
  printf '\n%s== %s%s\n' "$bold" "$1" "$plain"
}
say() { printf '%s%s%s\n' "$dim" "$*" "$plain"; }
die() {
  printf '\n%sdemo failed in step "%s": %s%s\n' "$bold" "$current_step" "$*" "$plain" >&2
  reported=yes
  exit 1
}

# The demo's own processes and files; all go on the way out.
pids=()
tmp=""
forget_pid() {
  local kept=() p
  for p in ${pids[@]+"${pids[@]}"}; do [[ $p == "$1" ]] || kept+=("$p"); done
  pids=(${kept[@]+"${kept[@]}"})
}
show_logs() {
  local f
  for f in "$tmp"/*.log "$tmp"/*.err; do
    [[ -s $f ]] || continue
    printf '\n--- last lines of %s\n' "${f##*/}" >&2
    tail -n 15 "$f" >&2
  done
}
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  local p
  for p in ${pids[@]+"${pids[@]}"}; do kill "$p" 2>/dev/null || true; done
  for p in ${pids[@]+"${pids[@]}"}; do wait "$p" 2>/dev/null || true; done
  if ((status != 0 && status < 128)); then
    [[ -n $tmp && -d $tmp ]] && show_logs
    [[ -n $reported ]] ||
      printf '\ndemo failed (exit status %d) in step "%s"\n' "$status" "$current_step" >&2
  fi
  [[ -n $tmp ]] && rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'reported=yes; echo "demo interrupted" >&2; exit 130' INT
trap 'reported=yes; echo "demo stopped" >&2; exit 143' TERM

# wait_for <what> <seconds> <pid or ""> <command...>: polls the command until
# it succeeds; fails when the time is up or the watched process has ended.
wait_for() {
  local what=$1 tries=$(($2 * 10)) pid=$3
  shift 3
  until "$@" >/dev/null 2>&1; do
    if [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; then die "$what: the process ended"; fi
    ((tries-- > 0)) || die "$what: no success within $(($2)) s"
    sleep 0.1
  done
}

# A command as it would be typed: words with shell characters in quotes.
show_command() {
  local word words=()
  for word in "$@"; do
    if [[ $word =~ ^[A-Za-z0-9_./:=@%+,-]+$ ]]; then
      words+=("$word")
    else
      words+=("'${word//\'/\'\\\'\'}'")
    fi
  done
  printf '$ %s\n' "${words[*]}"
}

# expect <text>... -- <command...>: shows the command, runs it, shows its
# output (both streams) and checks that it succeeded and holds every text.
expect() {
  local needles=() out status=0 n
  while [[ $1 != -- ]]; do needles+=("$1"); shift; done
  shift
  show_command "$@"
  out=$("$@" 2>&1) || status=$?
  [[ -z $out ]] || printf '%s\n' "$out" | sed 's/^/    /'
  ((status == 0)) || die "\"$*\" ended with status $status"
  for n in ${needles[@]+"${needles[@]}"}; do
    [[ $out == *"$n"* ]] || die "the output of \"$*\" lacks \"$n\""
  done
}

quarn() { "$root/build/quarn" "$@"; }
curl() { command curl --silent --show-error --noproxy '*' --max-time 10 "$@"; }
process_ended() { ! kill -0 "$1" 2>/dev/null; }
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
first_line_after() { sed -n "s/^$1//p" "$2" | head -n 1; }

# ---------------------------------------------------------------------------
step "Install what is missing and build"
bash scripts/build.sh
for tool in curl openssl zstd; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps.sh names it)"
done
for binary in quarn quarn-devstack-relay quarn-devstack-forgejo; do
  [[ -x build/$binary ]] || die "build/$binary was not built"
done
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quarn-demo.XXXXXX")

# ---------------------------------------------------------------------------
step "Agent side: a relay stand-in"
say "The webhook relay delivers repository events to the listeners registered"
say "with it. Its local stand-in also plays the dispatcher's /slot/free."
"$root/build/quarn-devstack-relay" >"$tmp/relay.out" 2>"$tmp/relay.log" &
relay_pid=$!
pids+=("$relay_pid")
wait_for "starting the relay stand-in" 10 "$relay_pid" grep -q 'listening on ' "$tmp/relay.out"
relay=$(first_line_after 'relay listening on ' "$tmp/relay.out")
echo "relay stand-in at $relay"

step "Agent side: a slot and its identity"
n=7
while port_in_use $((19998 + n)); do
  ((n++ < 200)) || die "no free port for a demo slot between 20005 and 20198"
done
slot=quarn-slot-$n
port=$((19998 + n))
mkdir -p "$tmp/$slot"
cd "$tmp/$slot"
say "A slot is a worktree directory named quarn-slot-N; its listener port is 19998 + N."
echo "\$ cd $PWD"
expect "slot=$slot" "port=$port" -- quarn agent slot-info

step "Agent side: start the wakeup listener"
echo "\$ quarn agent wakeup --all --relay $relay --url http://127.0.0.1:$port/wakeup \\"
echo "      --dispatcher-url $relay --log-file $tmp/wakeup.log &"
"$root/build/quarn" agent wakeup --all --relay "$relay" --url "http://127.0.0.1:$port/wakeup" \
  --dispatcher-url "$relay" --log-file "$tmp/wakeup.log" 2>"$tmp/wakeup.err" &
wakeup_pid=$!
pids+=("$wakeup_pid")
wait_for "the listener's ready line" 20 "$wakeup_pid" grep -q "wakeup listener ready on :$port" "$tmp/wakeup.err"
wait_for "the listener answering on port $port" 20 "$wakeup_pid" curl -o /dev/null -f "http://127.0.0.1:$port/healthz"
sed 's/^/    /' "$tmp/wakeup.err"

step "Agent side: the relay's registrations"
expect "\"url\":\"http://127.0.0.1:$port/wakeup\"" -- curl "$relay/registrations"

step "Agent side: an issue comment arrives through the relay"
event='{"event":"issue_comment","repo":"zembrook/quarn","issue":42,"title":"Fix flaky test","user":"ada","comment":"/claude fix the flaky test"}'
say "POST /emit hands the event to every matching registration; the reply lists the deliveries."
expect '"status":200' -- curl -H 'Content-Type: application/json' --data "$event" "$relay/emit"

step "Agent side: the WAKEUP line in the log file"
say "The agent's session follows this file; each notification is one WAKEUP line."
wait_for "the WAKEUP line" 10 "" grep -q '^WAKEUP ' "$tmp/wakeup.log"
expect "WAKEUP $event" -- cat "$tmp/wakeup.log"

step "Agent side: /healthz and /pending"
expect "{\"slot\":\"$slot\",\"status\":\"ok\"}" -- curl "http://127.0.0.1:$port/healthz"
say "/pending hands out everything received since the last look, once:"
expect "[$event]" -- curl "http://127.0.0.1:$port/pending"
expect "[]" -- curl "http://127.0.0.1:$port/pending"

step "Agent side: agent done"
expect "slot $slot marked free" -- quarn agent done --dispatcher-url "$relay"
wait_for "the free notice at the stand-in" 10 "" grep -q "free notice {\"slot\":\"$slot\"}" "$tmp/relay.log"
grep 'free notice' "$tmp/relay.log" | sed 's/^/    stand-in: /'

step "Agent side: stop the listener with SIGINT"
echo "\$ kill -INT $wakeup_pid"
kill -INT "$wakeup_pid"
wait_for "the listener to end" 30 "" process_ended "$wakeup_pid"
status=0
wait "$wakeup_pid" || status=$?
forget_pid "$wakeup_pid"
say "Its standard error:"
sed 's/^/    /' "$tmp/wakeup.err"
((status == 0)) || die "the listener ended with status $status"
for line in "shutting down..." "deregistered" "notified dispatcher: slot=$slot free"; do
  grep -qxF "$line" "$tmp/wakeup.err" || die "the listener did not print \"$line\""
done
expect "[]" -- curl "$relay/registrations"
cd "$root"

# ---------------------------------------------------------------------------
step "CI side: a Forgejo stand-in over HTTPS"
say "A self-signed certificate for 127.0.0.1, trusted through SSL_CERT_FILE."
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1 ||
  die "openssl could not make a certificate"
"$root/build/quarn-devstack-forgejo" --cert "$tmp/cert.pem" --key "$tmp/key.pem" \
  --token demo-token >"$tmp/forgejo.out" 2>"$tmp/forgejo.log" &
forgejo_pid=$!
pids+=("$forgejo_pid")
wait_for "starting the Forgejo stand-in" 10 "$forgejo_pid" grep -q 'listening on ' "$tmp/forgejo.out"
host=$(first_line_after 'forgejo listening on ' "$tmp/forgejo.out")
echo "Forgejo stand-in at https://$host (repository zembrook/quarn)"
export SSL_CERT_FILE="$tmp/cert.pem" FORGEJO_TOKEN=demo-token
unset SSL_CERT_DIR CURL_CA_BUNDLE
echo "\$ export SSL_CERT_FILE=$SSL_CERT_FILE FORGEJO_TOKEN=$FORGEJO_TOKEN"

step "CI side: runs of a branch, of a pull request, tasks of a run"
expect "864" "Speed up relay delivery (#41)" -- quarn ci logs --host "$host" --branch main
expect "PR #42 → branch: feat/flaky" "865" "#42" -- quarn ci logs --host "$host" --pr 42
expect "Run 865: failure [feat/flaky]" "1326     failure      test" -- \
  quarn ci logs --host "$host" --run 865

step "CI side: a task's log through kubectl and zstd"
say "Task logs are zstd files inside the Forgejo pod, read with kubectl exec … cat."
say "Here kubectl is a script that serves them from a directory; zstd is the real one."
pod="$tmp/pod"
log_dir="$pod/data/gitea/actions_log/zembrook/quarn/2e"
mkdir -p "$log_dir" "$tmp/bin"
cat >"$tmp/demo-task.txt" <<'LOG'
2025-09-02T14:03:12.0000000Z ::group::Run ctest --test-dir build
2025-09-02T14:04:41.2000000Z [ RUN      ] Scheduler.RetriesAFlakyJob
2025-09-02T14:04:44.9000000Z [  FAILED  ] Scheduler.RetriesAFlakyJob (3702 ms)
2025-09-02T14:04:45.0000000Z ::endgroup::
2025-09-02T14:04:45.0000000Z 99% tests passed, 1 tests failed out of 128
LOG
zstd -q -c "$tmp/demo-task.txt" >"$log_dir/1326.log.zst"
{
  echo '#!/bin/sh'
  echo '# Stands in for: kubectl exec -n <ns> deployment/<name> -c <container> -- cat <path>'
  echo 'if [ $# -ne 9 ] || [ "$1" != exec ] || [ "$7" != -- ] || [ "$8" != cat ]; then'
  echo '  echo "demo kubectl: unexpected arguments: $*" >&2; exit 2'
  echo 'fi'
  printf 'cat -- %q"$9" || { echo "command terminated with exit code 1" >&2; exit 1; }\n' "$pod"
} >"$tmp/bin/kubectl"
chmod +x "$tmp/bin/kubectl"
export PATH="$tmp/bin:$PATH"
echo "\$ export PATH=$tmp/bin:\$PATH"
expect "[  FAILED  ] Scheduler.RetriesAFlakyJob" "1 tests failed out of 128" -- \
  quarn ci logs --host "$host" --task 1326 --logs

step "CI side: workflows"
expect ".forgejo/workflows/ci.yml" -- quarn ci workflow list --host "$host"
expect 'Dispatched ci.yml on ref "main"' -- quarn ci workflow run ci.yml --host "$host"
say "The dispatched run now waits at the top of main's runs:"
expect "867    waiting" -- quarn ci logs --host "$host" --branch main

step "Done"
say "The Forgejo stand-in saw these requests:"
sed 's/^[0-9/]* [0-9:]* forgejo: /    /' "$tmp/forgejo.log"
echo "All steps went as expected; stopping the stand-ins and removing $tmp."
