#!/usr/bin/env bash
# The local demo of quarn: installs what is missing, builds, then takes a
# short narrated tour on this machine alone (loopback only). Every event
# comes from a Forgejo stand-in as a signed webhook delivery to
# `quarn relay run`, which delivers it to the listeners registered with it:
#   1. the agent side: a slot's wakeup listener registered with the relay,
#      an issue comment delivered to it, its endpoints, `agent done` and a
#      clean stop with SIGINT;
#   2. the CI side: `quarn ci` against a local HTTPS Forgejo stand-in, with a
#      fake kubectl that serves a task log compressed by the real zstd;
#   3. the dispatcher: `quarn dispatcher run` between the relay, a
#      plain-HTTP Forgejo stand-in and two slot listeners; /claude requests
#      picked up, followed up, queued, drained by `agent done`, stopped, a
#      pull request merged, its status endpoints, the relay's status and a
#      broadcast, all with a shared key (QUARN_KEY_FILE) that requests must
#      carry; only the allowed user's comments are acted on, and the state
#      (a state file) survives a restart of the dispatcher mid-road.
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
  local what=$1 seconds=$2 pid=$3
  local tries=$((seconds * 10))
  shift 3
  until "$@" >/dev/null 2>&1; do
    if [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; then die "$what: the process ended"; fi
    ((tries-- > 0)) || die "$what: no success within $seconds s"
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
# output (both streams) and checks that it succeeded and holds every text;
# a text written !<text> must not be in it.
expect() {
  local needles=() out status=0 n
  while [[ $1 != -- ]]; do needles+=("$1"); shift; done
  shift
  show_command "$@"
  out=$("$@" 2>&1) || status=$?
  [[ -z $out ]] || printf '%s\n' "$out" | sed 's/^/    /'
  ((status == 0)) || die "\"$*\" ended with status $status"
  for n in ${needles[@]+"${needles[@]}"}; do
    if [[ $n == !* ]]; then
      [[ $out != *"${n#!}"* ]] || die "the output of \"$*\" holds \"${n#!}\""
    else
      [[ $out == *"$n"* ]] || die "the output of \"$*\" lacks \"$n\""
    fi
  done
}

quarn() { "$root/build/quarn" "$@"; }
curl() { command curl --silent --show-error --noproxy '*' --max-time 10 "$@"; }
process_ended() { ! kill -0 "$1" 2>/dev/null; }
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
first_line_after() { sed -n "s/^$1//p" "$2" | head -n 1; }
# free_port <first>: the first port from <first> on that nobody listens on.
free_port() {
  local port=$1
  while port_in_use "$port"; do
    ((port++ < $1 + 200)) || return 1
  done
  echo "$port"
}
# stop_process <name> <pid> [<signal>]: SIGINT (or the signal given), then
# the process must end with status 0.
stop_process() {
  echo "\$ kill -${3:-INT} $2   # $1"
  kill "-${3:-INT}" "$2"
  wait_for "$1 to end" 30 "" process_ended "$2"
  local status=0
  wait "$2" || status=$?
  forget_pid "$2"
  ((status == 0)) || die "$1 ended with status $status"
}
# show_line <what> <file> <text> [<label>]: waits until a line of the file
# holds the text, then shows the last such line.
show_line() {
  wait_for "$1" 10 "" grep -qF -- "$3" "$2"
  grep -F -- "$3" "$2" | tail -n 1 | sed "s/^[0-9/]* [0-9:]* //; s/^/    ${4:-}/"
}

# start_relay <log> <port> <flags...>: quarn relay run on the port, in the
# background; sets relay_pid and relay (its URL) once it answers /healthz.
start_relay() {
  local log=$1 rport=$2
  shift 2
  show_command quarn relay run --port "$rport" "$@" | sed 's/$/ \&/'
  "$root/build/quarn" relay run --port "$rport" "$@" 2>>"$tmp/$log" &
  relay_pid=$!
  pids+=("$relay_pid")
  relay="http://127.0.0.1:$rport"
  wait_for "the relay answering on port $rport" 20 "$relay_pid" curl -o /dev/null -f "$relay/healthz"
  expect '"service":"quarn-relay","status":"ok"' -- curl "$relay/healthz"
}
# start_forgejo <name> <flags...>: the Forgejo stand-in over plain HTTP, with
# accounts for ada and mallory (tokens ada-token, mallory-token) besides the
# dispatcher's (demo-token); logs to $tmp/<name>.log, sets forgejo_url.
start_forgejo() {
  local name=$1
  shift
  show_command build/quarn-devstack-forgejo --plain --token demo-token --user ada=ada-token \
    --user mallory=mallory-token "$@" | sed 's/$/ \&/'
  "$root/build/quarn-devstack-forgejo" --plain --token demo-token --user ada=ada-token \
    --user mallory=mallory-token "$@" >"$tmp/$name.out" 2>"$tmp/$name.log" &
  pids+=("$!")
  wait_for "starting the Forgejo stand-in" 10 "$!" grep -q 'listening on ' "$tmp/$name.out"
  forgejo_url=$(first_line_after 'forgejo listening on ' "$tmp/$name.out")
}
# comment_as <user> <number> <text>: the user comments on #<number> through
# Forgejo's API (as a person does in the web page); Forgejo answers 201 and
# its webhook delivers the comment to the relay.
comment_as() {
  local body
  body=$(printf '{"body":"%s"}' "$3")
  expect 201 -- curl -o /dev/null -w '%{http_code}\n' -H "Authorization: token $1-token" \
    -H 'Content-Type: application/json' --data "$body" \
    "$forgejo_url/api/v1/repos/zembrook/quarn/issues/$2/comments"
}

# ---------------------------------------------------------------------------
step "Install what is missing and build quarn and the stand-ins"
bash scripts/build.sh
for tool in curl openssl zstd; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps.sh names it)"
done
for binary in quarn quarn-devstack-forgejo; do
  [[ -x build/$binary ]] || die "build/$binary was not built"
done
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quarn-demo.XXXXXX")

# ---------------------------------------------------------------------------
step "Agent side: the relay and a Forgejo stand-in with a webhook to it"
say "quarn relay run takes Forgejo's webhook deliveries on /forgejo, checks each"
say "one's signature against the webhook's secret and delivers the event to the"
say "listeners registered with it. The Forgejo stand-in's repository has that"
say "webhook (same secret); here it also plays the dispatcher's /slot/free."
(umask 077 && openssl rand -hex 20 >"$tmp/webhook.secret") || die "openssl could not make a secret"
echo "\$ (umask 077; openssl rand -hex 20 >$tmp/webhook.secret)"
rport=$(free_port 18080) || die "no free port for the relay from 18080 on"
start_relay relay.log "$rport" --webhook-secret-file "$tmp/webhook.secret" \
  --state-file "$tmp/relay-agent.db"
start_forgejo forgejo-agent --webhook "$relay/forgejo" --webhook-secret-file "$tmp/webhook.secret" \
  --slot-free
echo "relay at $relay, Forgejo stand-in at $forgejo_url"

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
# start_listener: the slot's listener in the background (standard error
# added to wakeup.err); sets wakeup_pid once it is ready and answers.
start_listener() {
  echo "\$ quarn agent wakeup --all --relay $relay --url http://127.0.0.1:$port/wakeup \\"
  echo "      --dispatcher-url $forgejo_url --log-file $tmp/wakeup.log &"
  "$root/build/quarn" agent wakeup --all --relay "$relay" --url "http://127.0.0.1:$port/wakeup" \
    --dispatcher-url "$forgejo_url" --log-file "$tmp/wakeup.log" 2>>"$tmp/wakeup.err" &
  wakeup_pid=$!
  pids+=("$wakeup_pid")
  wait_for "the listener's ready line" 20 "$wakeup_pid" grep -q "wakeup listener ready on :$port" "$tmp/wakeup.err"
  wait_for "the listener answering on port $port" 20 "$wakeup_pid" curl -o /dev/null -f "http://127.0.0.1:$port/healthz"
}
start_listener
sed 's/^/    /' "$tmp/wakeup.err"

step "Agent side: the relay's registrations"
expect "\"url\":\"http://127.0.0.1:$port/wakeup\"" -- curl "$relay/registrations"

step "Agent side: an issue comment arrives through the relay"
say "ada comments on #42. Forgejo's webhook posts the whole comment to the relay,"
say "signed (X-Forgejo-Signature); the relay answers at once, then delivers the"
say "relay event to every matching registration."
comment_as ada 42 "/claude fix the flaky test"
show_line "the webhook delivery" "$tmp/forgejo-agent.log" "webhook issue_comment delivery "
show_line "the relay taking it" "$tmp/relay.log" "queued for 1 listener(s)"
event='{"event":"issue_comment","repo":"zembrook/quarn","issue":42,"title":"Fix flaky test","user":"ada","comment":"/claude fix the flaky test"}'

step "Agent side: the WAKEUP line in the log file"
say "The agent's session follows this file; each notification is one WAKEUP line."
wait_for "the WAKEUP line" 10 "" grep -q '^WAKEUP ' "$tmp/wakeup.log"
expect "WAKEUP $event" -- cat "$tmp/wakeup.log"

step "Agent side: /healthz and /pending"
expect "{\"slot\":\"$slot\",\"status\":\"ok\"}" -- curl "http://127.0.0.1:$port/healthz"
say "/pending hands out everything received since the last look, once:"
expect "[$event]" -- curl "http://127.0.0.1:$port/pending"
expect "[]" -- curl "http://127.0.0.1:$port/pending"

step "Agent side: an event waits while the listener is down"
say "The listener dies without deregistering (SIGKILL), and ada comments again."
say "The relay keeps the event for it and tries again after 1 s, 2 s, 4 s, …;"
say "its state file (--state-file) keeps it across a restart of the relay too."
echo "\$ kill -KILL $wakeup_pid"
{
  kill -KILL "$wakeup_pid"
  wait "$wakeup_pid" || true # (the shell's "Killed" notice goes nowhere)
} 2>/dev/null
forget_pid "$wakeup_pid"
comment_as ada 42 "/claude also add a regression test"
show_line "the relay's retry" "$tmp/relay.log" "retrying in"
stop_process "the relay" "$relay_pid"
start_relay relay.log "$rport" --webhook-secret-file "$tmp/webhook.secret" \
  --state-file "$tmp/relay-agent.db"
show_line "the relay's restored state" "$tmp/relay.log" "1 registration(s), 1 event(s) waiting"
say "The listener starts again on the same URL; the relay's next try delivers:"
start_listener
event2='{"event":"issue_comment","repo":"zembrook/quarn","issue":42,"title":"Fix flaky test","user":"ada","comment":"/claude also add a regression test"}'
show_line "the waiting event's WAKEUP line" "$tmp/wakeup.log" "WAKEUP $event2"

step "Agent side: agent done"
expect "slot $slot marked free" -- quarn agent done --dispatcher-url "$forgejo_url"
wait_for "the free notice at the stand-in" 10 "" grep -q "free notice {\"slot\":\"$slot\"}" "$tmp/forgejo-agent.log"
grep 'free notice' "$tmp/forgejo-agent.log" | sed 's/^[0-9/]* [0-9:]* /    /'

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
stop_process "the relay" "$relay_pid"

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

step "CI side: what the Forgejo stand-in saw"
sed 's/^[0-9/]* [0-9:]* forgejo: /    /' "$tmp/forgejo.log"

# ---------------------------------------------------------------------------
step "Dispatcher: the relay with a key, and a Forgejo stand-in over plain HTTP"
say "The dispatcher registers with the relay for every event of the repository and"
say "answers each request with a comment through Forgejo's REST API; this Forgejo"
say "stand-in speaks plain HTTP, logs each comment it keeps and, as Forgejo does,"
say "sends every comment (the dispatcher's too) and merge to its webhook."
say "A shared key guards this road: every quarn command reads QUARN_KEY_FILE, and"
say "only requests that carry the key change anything (the relay's registrations too)."
(umask 077 && openssl rand -hex 16 >"$tmp/quarn.key") || die "openssl could not make a key"
key=$(cat "$tmp/quarn.key")
export QUARN_KEY_FILE="$tmp/quarn.key"
echo "\$ (umask 077; openssl rand -hex 16 >$QUARN_KEY_FILE); export QUARN_KEY_FILE=$QUARN_KEY_FILE"
keyed=(-H "Authorization: Bearer $key")
rport=$(free_port 18080) || die "no free port for the relay from 18080 on"
start_relay dispatch-relay.log "$rport" --webhook-secret-file "$tmp/webhook.secret" \
  --state-file "$tmp/relay.db"
start_forgejo dispatch-forgejo --webhook "$relay/forgejo" --webhook-secret-file "$tmp/webhook.secret"
echo "relay at $relay; Forgejo stand-in at $forgejo_url (repository zembrook/quarn, token demo-token)"
say "Without the key, the relay shows its registrations to no one:"
expect "unauthorized" -- curl "$relay/registrations"

step "Dispatcher: two slots, each with its wakeup listener"
port1=$(free_port 19999) || die "no free port for quarn-slot-1 from 19999 on"
port2=$(free_port $((port1 + 1))) || die "no free port for quarn-slot-2 after $port1"
dport=$(free_port 18081) || die "no free port for the dispatcher from 18081 on"
dispatcher="http://127.0.0.1:$dport"
say "Slots quarn-slot-1 and quarn-slot-2 on ports $port1 and $port2; the dispatcher"
say "will listen on $dport, where each slot sends its free notice."
slot_pids=()
for n in 1 2; do
  name=quarn-slot-$n
  port=$((n == 1 ? port1 : port2))
  mkdir -p "$tmp/slots/$name"
  echo "\$ cd $tmp/slots/$name"
  echo "\$ quarn agent wakeup --all --relay $relay --url http://127.0.0.1:$port/wakeup --port $port \\"
  echo "      --dispatcher-url $dispatcher --log-file $tmp/wakeup-$name.log &"
  (cd "$tmp/slots/$name" && exec "$root/build/quarn" agent wakeup --all --relay "$relay" \
    --url "http://127.0.0.1:$port/wakeup" --port "$port" --dispatcher-url "$dispatcher" \
    --log-file "$tmp/wakeup-$name.log") 2>"$tmp/$name.err" &
  slot_pids+=("$!")
  pids+=("$!")
  wait_for "$name answering on port $port" 20 "$!" curl -o /dev/null -f "http://127.0.0.1:$port/healthz"
  expect "{\"slot\":\"$name\",\"status\":\"ok\"}" -- curl "http://127.0.0.1:$port/healthz"
done

step "Dispatcher: start it"
# The token comes from FORGEJO_TOKEN (exported above): on the command line
# it would show in every process listing.
# Only ada may hand work to the agents; the slots and the queue live in a
# state file, so a restart keeps them.
dispatcher_command=(quarn dispatcher run --advertise-host 127.0.0.1 --relay "$relay"
  --forgejo-url "$forgejo_url" --port "$dport" --allow-user ada --state-file "$tmp/dispatcher.db"
  --slot "quarn-slot-1=http://127.0.0.1:$port1" --slot "quarn-slot-2=http://127.0.0.1:$port2")
show_command "${dispatcher_command[@]}" | sed 's/$/ \&/'
"$root/build/quarn" "${dispatcher_command[@]:1}" 2>"$tmp/dispatcher.log" &
dispatcher_pid=$!
pids+=("$dispatcher_pid")
wait_for "the dispatcher answering on port $dport" 20 "$dispatcher_pid" \
  curl -o /dev/null -f "$dispatcher/healthz"
sed 's/^[0-9/]* [0-9:]* /    /' "$tmp/dispatcher.log"
say "The relay now delivers every event of zembrook/quarn to the two slots and the dispatcher;"
say "each URL carries a token of that service's run, never the key:"
expect "\"url\":\"$dispatcher/wakeup?token=" "\"url\":\"http://127.0.0.1:$port1/wakeup?token=" \
  "\"url\":\"http://127.0.0.1:$port2/wakeup?token=" "!$key" -- curl "${keyed[@]}" "$relay/registrations"
say "Neither the key nor a token shows in quarn's own lines:"
expect "url=$dispatcher/wakeup?token=…" "!$key" -- cat "$tmp/dispatcher.log"
say "Without the key, the dispatcher answers nothing but /healthz:"
expect "unauthorized" -- curl "$dispatcher/queue"

# show_comment <number> <text>: the comment on #<number> that starts with
# <text>, as the Forgejo stand-in logged it.
show_comment() {
  show_line "the comment on #$1 \"$2\"" "$tmp/dispatch-forgejo.log" "on #$1: \"$2"
}
# show_dispatch <slot> <number> <intent>: the dispatch message in the slot's log.
show_dispatch() {
  show_line "the dispatch of #$2 at $1" "$tmp/wakeup-$1.log" \
    "\"event\":\"dispatch\",\"intent\":\"$3\",\"issue\":$2," "$1: "
}
other_slot() { [[ $1 == quarn-slot-1 ]] && echo quarn-slot-2 || echo quarn-slot-1; }

step "Dispatcher: a /claude request is picked up by a free slot"
comment_as ada 42 "/claude fix the flaky test"
show_comment 42 'Picked up by **quarn-slot-'
slot_a=$(sed -n 's/.*on #42: "Picked up by \*\*\(quarn-slot-[12]\)\*\*.*/\1/p' \
  "$tmp/dispatch-forgejo.log" | head -n 1)
[[ -n $slot_a ]] || die "no slot named in the pick-up comment on #42"
slot_b=$(other_slot "$slot_a")
say "The slot's log file has the dispatch message as a WAKEUP line:"
show_dispatch "$slot_a" 42 "fix the flaky test"

step "Dispatcher: a follow-up on the same pull request goes to the same slot"
comment_as ada 42 "/claude also run it 50 times in a row"
show_comment 42 "**$slot_a** received your follow-up: also run it 50 times in a row"
show_dispatch "$slot_a" 42 "also run it 50 times in a row"

step "Dispatcher: a second request is taken by the other slot"
comment_as ada 43 "/claude find out why the relay drops events"
show_comment 43 "Picked up by **$slot_b** — I'll get started on: find out why the relay drops events"
show_dispatch "$slot_b" 43 "find out why the relay drops events"

step "Dispatcher: a request from a user who is not allowed"
say "Only ada is on the list (--allow-user ada): mallory's request is not acted on;"
say "the log says why and the issue gets one comment."
comment_as mallory 45 "/claude add my deploy key"
show_comment 45 "@mallory, only the allowed users can hand work to the agents."
show_line "the refusal in the dispatcher's log" "$tmp/dispatcher.log" \
  'dispatcher: ignoring /claude from "mallory" on issue=45 repo=zembrook/quarn: not an allowed user'
(($(grep -c 'by dispatch-bot on #45: ' "$tmp/dispatch-forgejo.log") == 1)) ||
  die "#45 did not get exactly one comment from the dispatcher"
grep -qF '"event":"dispatch","intent":"add my deploy key"' "$tmp/wakeup-quarn-slot-1.log" \
  "$tmp/wakeup-quarn-slot-2.log" &&
  die "a slot was handed mallory's request"

step "Dispatcher: a third request waits while both slots are busy"
comment_as ada 44 "/claude bump fmt to 10"
show_comment 44 'All slots are currently busy'
expect '"queue_length":1' "\"assigned_issue\":42" "\"assigned_issue\":43" '!"status":"free"' -- \
  curl "${keyed[@]}" "$dispatcher/slots"
expect '"intent":"bump fmt to 10"' '"issue":44' '!"issue":45' -- curl "${keyed[@]}" "$dispatcher/queue"

step "Dispatcher: watching it: status, doctor and metrics"
say "quarn dispatcher status reads /status, with the key from QUARN_KEY_FILE:"
expect "$slot_a  busy" "$slot_b  busy" "#44" "bump fmt to 10" -- \
  quarn dispatcher status --dispatcher-url "$dispatcher"
say "quarn relay status reads the relay's /status, with the same key: the dispatcher's"
say "and the slots' registrations, and Forgejo's deliveries with what became of each:"
expect "received " "delivered " "zembrook/quarn" "issue_comment" "accepted" "!$key" -- \
  quarn relay status --relay "$relay"
say "quarn doctor checks the set-up the dispatcher runs with, given the same flags:"
expect "ok   token: from FORGEJO_TOKEN" "ok   slot quarn-slot-1: " "ok   slot quarn-slot-2: " \
  "ok   relay registration: " "ok   key file: " "!FAIL" -- quarn doctor "${dispatcher_command[@]:3}"
say "GET /metrics is in the Prometheus text format:"
echo "\$ curl -s \"$dispatcher/metrics?key=$key\" | head"
metrics=$(curl "$dispatcher/metrics?key=$key") || die "GET /metrics failed"
printf '%s\n' "$metrics" | head | sed 's/^/    /'
for line in 'quarn_dispatcher_dispatches_total{kind="new"} 2' 'quarn_dispatcher_queued_total 1' \
  'quarn_dispatcher_slots{state="busy"} 2' 'quarn_dispatcher_queue_length 1'; do
  [[ $metrics == *"$line"* ]] || die "/metrics lacks \"$line\""
done

step "Dispatcher: a restart keeps the slots and the queue"
say "The slots and the queue are kept in the state file $tmp/dispatcher.db."
say "Stopped as a service manager's restart does (SIGTERM) and started again on the"
say "same file, the dispatcher still knows who works on what and what waits."
say "Before the restart:"
expect "\"assigned_issue\":42" "\"assigned_issue\":43" -- curl "${keyed[@]}" "$dispatcher/slots"
expect '"issue":44' -- curl "${keyed[@]}" "$dispatcher/queue"
stop_process "the dispatcher" "$dispatcher_pid" TERM
show_command "${dispatcher_command[@]}" | sed 's/$/ \&/'
"$root/build/quarn" "${dispatcher_command[@]:1}" 2>>"$tmp/dispatcher.log" &
dispatcher_pid=$!
pids+=("$dispatcher_pid")
wait_for "the dispatcher answering again on port $dport" 20 "$dispatcher_pid" \
  curl -o /dev/null -f "$dispatcher/healthz"
show_line "the restored state" "$tmp/dispatcher.log" \
  "dispatcher: restored state: 2 busy slots, 1 queued requests"
say "After the restart, /slots and /queue are as before it:"
expect '"queue_length":1' "\"assigned_issue\":42" "\"assigned_issue\":43" '!"status":"free"' -- \
  curl "${keyed[@]}" "$dispatcher/slots"
expect '"intent":"bump fmt to 10"' '"issue":44' -- curl "${keyed[@]}" "$dispatcher/queue"

step "Dispatcher: agent done frees a slot and the queue drains to it"
cd "$tmp/slots/$slot_b"
echo "\$ cd $PWD"
expect "slot $slot_b marked free" -- quarn agent done --dispatcher-url "$dispatcher"
cd "$root"
show_comment 44 "Picked up by **$slot_b** — I'll get started on: bump fmt to 10"
show_dispatch "$slot_b" 44 "bump fmt to 10"
expect "[]" -- curl "${keyed[@]}" "$dispatcher/queue"

step "Dispatcher: /claude stop"
comment_as ada 42 "/claude stop"
show_line "the stop message at $slot_a" "$tmp/wakeup-$slot_a.log" \
  'WAKEUP {"event":"stop","issue":42,"repo":"zembrook/quarn"}' "$slot_a: "
show_comment 42 'Stopping work on this issue.'
show_line "the release of $slot_a" "$tmp/dispatcher.log" "slot $slot_a marked free after stop"

step "Dispatcher: a pull request is merged, and so closes"
say "ada merges pull request #44; Forgejo's webhook sends pull_request \"closed\""
say "with merged true, which the relay delivers as pull_request_closed."
expect 200 -- curl -o /dev/null -w '%{http_code}\n' -H "Authorization: token ada-token" \
  -H 'Content-Type: application/json' --data '{"Do":"merge"}' \
  "$forgejo_url/api/v1/repos/zembrook/quarn/pulls/44/merge"
show_line "the stop message at $slot_b" "$tmp/wakeup-$slot_b.log" \
  'WAKEUP {"event":"stop","issue":44,"repo":"zembrook/quarn"}' "$slot_b: "
show_line "the release of $slot_b" "$tmp/dispatcher.log" "slot $slot_b marked free after stop"

step "Dispatcher: /slots and /queue"
expect '"queue_length":0' '"quarn-slot-1":' '"quarn-slot-2":' '!"status":"busy"' -- \
  curl "${keyed[@]}" "$dispatcher/slots"
expect "[]" -- curl "${keyed[@]}" "$dispatcher/queue"

step "Dispatcher: a broadcast to every slot"
message="Please restart your wakeup listener"
expect '{"failed":0,"sent":2}' -- quarn dispatcher broadcast --dispatcher-port "$dport" --message "$message"
for name in quarn-slot-1 quarn-slot-2; do
  show_line "the broadcast at $name" "$tmp/wakeup-$name.log" \
    "WAKEUP {\"event\":\"broadcast\",\"message\":\"$message\"}" "$name: "
done

step "Dispatcher: stop the slots, then the dispatcher"
stop_process quarn-slot-1 "${slot_pids[0]}"
stop_process quarn-slot-2 "${slot_pids[1]}"
stop_process "the dispatcher" "$dispatcher_pid"
for name in quarn-slot-1 quarn-slot-2; do
  grep -qxF "notified dispatcher: slot=$name free" "$tmp/$name.err" ||
    die "$name did not report itself free on the way out"
done
say "The standard error of quarn-slot-1's listener:"
sed 's/^/    /' "$tmp/quarn-slot-1.err"
grep -q 'dispatcher: shutting down' "$tmp/dispatcher.log" || die "the dispatcher did not shut down"
say "Every listener deregistered:"
expect "[]" -- curl "${keyed[@]}" "$relay/registrations"
say "The dispatcher's log:"
sed 's/^[0-9/]* [0-9:]* /    /' "$tmp/dispatcher.log"
stop_process "the relay" "$relay_pid"

step "Done"
echo "All steps went as expected; stopping the stand-ins and removing $tmp."
