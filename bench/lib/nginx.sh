# Sourced by the bench scripts: a scratch folder removed at exit, and nginx
# serving a folder on a free loopback port (never a fixed one).
#
#   bench_work NAME    makes $work, a new folder NAME-XXXXXX under ${TMPDIR:-/tmp};
#                      at exit nginx is stopped and $work removed
#   start_nginx ROOT   serves ROOT (.json as application/json, everything else
#                      as bytes, sendfile, keep-alive for many requests); sets
#                      $base to http://127.0.0.1:PORT and $nginx_pid; exits
#                      the script with nginx's log when it cannot start;
#                      $nginx_log is its access log, one line per request:
#                      "URI STATUS BYTES_SENT" (headers and body as sent)
#   nginx_extra        set before start_nginx: more directives for the server
#                      block (for example "gzip_static on;")
#   bytes_sent URI     the bytes sent so far for requests of URI (access log)
#   stop_process PID   SIGTERM to a child of this shell, then waits for it

nginx_pid=
nginx_log=
nginx_extra=${nginx_extra:-}
work=

bench_cleanup() {
  # The relay and the rate cap of bench/lib/link.sh, when a script uses them.
  if declare -F stop_relay >/dev/null; then stop_relay; link_uncap; fi
  if [ -n "$nginx_pid" ]; then stop_process "$nginx_pid"; nginx_pid=; fi
  if [ -n "$work" ]; then rm -rf "$work"; fi
}

stop_process() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

bench_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")
  trap bench_cleanup EXIT
}

start_nginx() {
  local root=$1 port conf=$work/nginx
  mkdir -p "$conf"
  for _ in $(seq 20); do
    port=$((30000 + RANDOM % 30000))
    # Skip ports something already listens on.
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then continue; fi
    cat >"$conf/nginx.conf" <<CONF
daemon off;
master_process off;
pid $conf/nginx.pid;
error_log $conf/error.log;
events { worker_connections 1024; }
http {
  log_format sent '\$request_uri \$status \$bytes_sent';
  access_log $conf/access.log sent;
  client_body_temp_path $conf/body;
  proxy_temp_path $conf/proxy;
  fastcgi_temp_path $conf/fastcgi;
  uwsgi_temp_path $conf/uwsgi;
  scgi_temp_path $conf/scgi;
  types { application/json json; }
  default_type application/octet-stream;
  sendfile on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    root $root;
    $nginx_extra
  }
}
CONF
    rm -f "$conf/nginx.pid"
    /usr/sbin/nginx -p "$conf" -c "$conf/nginx.conf" -e "$conf/error.log" &
    nginx_pid=$!
    for _ in $(seq 300); do
      if [ "$(cat "$conf/nginx.pid" 2>/dev/null)" = "$nginx_pid" ]; then
        base="http://127.0.0.1:$port"
        nginx_log=$conf/access.log
        return 0
      fi
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.05
    done
    stop_process "$nginx_pid"
    nginx_pid=
  done
  echo "nginx did not start:" >&2
  cat "$conf/error.log" >&2
  exit 1
}

bytes_sent() {
  awk -v uri="$1" '$1 == uri { s += $3 } END { printf "%d\n", s }' "$nginx_log"
}
