# Sourced by the bench scripts: a distant link on loopback. tervane-relay
# delays every chunk by a fixed time each way; a rate cap is an HTB class on
# the loopback device of a network namespace of the script's own (as root:
# `unshare -n`), so the machine's own loopback is never shaped. Source
# bench/lib/nginx.sh first (for $work and the clean-up).
#
#   link_netns "$0" "$@"   first thing in a script that caps the rate: runs the
#                          script again inside a new network namespace (as root;
#                          without root it goes on without one, and link_cap says
#                          why it cannot cap); brings its loopback up
#   link_tools             sets $relay_bin: RELAY_BIN when given, else the
#                          release build's tervane-relay, built first
#   start_relay PORT MS [WINDOW]
#                          starts a relay to 127.0.0.1:PORT with MS milliseconds
#                          each way (round trip 2 x MS) and, when given, a
#                          per-connection window (--window); sets $relay_port and
#                          $relay_base (http://127.0.0.1:PORT); stopped at exit
#                          (and at the latest after RELAY_TIME_LIMIT seconds, 3600)
#   stop_relay             stops it now
#   link_cap PORT RATE     caps what is sent from local port PORT (the relay's
#                          answers to its clients: the download direction) at
#                          RATE (tc units: 300mbit); fails when it cannot
#   link_uncap             removes the cap
#   link_can_cap           true when link_cap can work here
#   with_link PORT MS RATE CMD...
#                          runs CMD with a relay to PORT (MS each way) and, unless
#                          RATE is "", the rate capped; CMD sees RELAY_BASE; the
#                          relay stops and the cap goes when CMD ends; CMD's status
#
# Where the rate is capped matters: every byte crosses the loopback device
# twice (server -> relay, relay -> client), so a cap on the whole device would
# count it twice. Only the relay's sending port is shaped.

relay_pid=
relay_port=
relay_base=
link_capped=

link_netns() {
  local script=$1
  shift
  if [ -z "${TERVANE_LINK_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
    TERVANE_LINK_NETNS=1 exec unshare -n -- bash "$script" "$@"
  fi
  if [ -n "${TERVANE_LINK_NETNS:-}" ]; then
    ip link set lo up
  fi
}

link_can_cap() {
  [ -n "${TERVANE_LINK_NETNS:-}" ] && command -v tc >/dev/null
}

link_tools() {
  if [ -z "${RELAY_BIN:-}" ]; then
    cmake --preset release >/dev/null
    cmake --build --preset release --target tervane-relay -j 2 >/dev/null
  fi
  relay_bin=${RELAY_BIN:-$PWD/build/release/tests/tervane-relay}
  bench_require "$relay_bin"
}

start_relay() {
  local target=$1 delay=$2 window=${3:-} file
  stop_relay
  file=$work/relay.port
  rm -f "$file"
  "$relay_bin" --target "127.0.0.1:$target" --delay "$delay" ${window:+--window "$window"} \
    --time-limit "${RELAY_TIME_LIMIT:-3600}" --port-file "$file" >/dev/null 2>"$work/relay.log" &
  relay_pid=$!
  for _ in $(seq 200); do
    if [ -s "$file" ]; then
      relay_port=$(cat "$file")
      relay_base="http://127.0.0.1:$relay_port"
      return 0
    fi
    kill -0 "$relay_pid" 2>/dev/null || break
    sleep 0.02
  done
  echo "tervane-relay did not start:" >&2
  cat "$work/relay.log" >&2
  exit 1
}

stop_relay() {
  if [ -n "$relay_pid" ]; then stop_process "$relay_pid"; relay_pid=; fi
}

link_cap() {
  local port=$1 rate=$2
  link_can_cap || { echo "cannot cap the rate: not root in a network namespace of our own (see link_netns)" >&2; return 1; }
  link_uncap
  # Unclassified traffic (everything else on lo) leaves unshaped; the relay's
  # answers go through one class of RATE. The quantum keeps HTB from warning
  # about (and mis-sizing) 64 KiB loopback packets.
  tc qdisc add dev lo root handle 1: htb &&
    tc class add dev lo parent 1: classid 1:10 htb rate "$rate" ceil "$rate" quantum 65536 &&
    tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip sport "$port" 0xffff flowid 1:10 ||
    return 1
  link_capped=1
}

link_uncap() {
  if [ -n "$link_capped" ]; then
    tc qdisc del dev lo root 2>/dev/null || true
    link_capped=
  fi
}

with_link() {
  local port=$1 delay=$2 rate=$3 status=0
  shift 3
  start_relay "$port" "$delay"
  if [ -n "$rate" ]; then link_cap "$relay_port" "$rate" || { stop_relay; return 1; }; fi
  RELAY_BASE=$relay_base "$@" || status=$?
  link_uncap
  stop_relay
  return "$status"
}
