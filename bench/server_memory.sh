#!/usr/bin/env bash
# The backend server's memory and service under heavy request bodies that
# need no token: rounds of parallel `version` calls, each about 500 kB,
# either nested (an element opened 170,000 times), wide (one list of 35,000
# values) or empty (one list of 62,000 empty values); or connections that
# hold memory before their request is whole: tls (a TLS server; each round
# opens `parallel` connections that send nothing, half of them after their
# handshake, holds them a moment and closes them), framing (each round,
# `parallel` clients send a chunk extension of up to 16 MB that never ends)
# or heads (each round, `parallel` heads of 62 KiB that never end).
# Prints the server's resident memory before, its peak, what it keeps after
# the requests, how long a plain `version` call took meanwhile (median, 95th
# percentile, slowest), and how long an authenticated `capacity` call took.
#
#   bench/server_memory.sh [nested|wide|empty|tls|framing|heads] [rounds] [parallel]
#                                         (after scripts/build; default nested 4 32)
#   e.g. bench/server_memory.sh tls 3 10000; framing 3 12; heads 3 10000
# The server runs under an address-space cap (ulimit -v) of 400 MB, the cap
# it must serve under; the idle footprint printed first is what it maps and
# keeps resident before any request.
# The goals: the idle server maps well under the cap, stays up through every
# round, a peak under 300 MB for the nested default; `version` within 1 s at
# the 95th percentile and `capacity` served under `empty 1 100`; for tls,
# framing and heads a peak within 64 MB of the idle footprint, and the
# memory given back after each round.
#
# TESSARO_BACKEND names another server program to measure;
# TESSARO_ADDRESS_CAP_MB another cap (0: none).
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH=/usr/bin:$PATH
server=${TESSARO_BACKEND:-build/bin/tessaro-backend}
shape=${1:-nested}
rounds=${2:-4}
parallel=${3:-32}
cap_mb=${TESSARO_ADDRESS_CAP_MB:-400}
work=$(mktemp -d /tmp/server_memory.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/users/u1" "$work/private" "$work/logs"
printf 'email,token,userid\nbench@example.org,bench-token,u1\n' >"$work/private/users.csv"
cp tests/data/iris_clean.csv "$work/users/u1/clean.csv"
tls_flag=-nossl
if [ "$shape" = tls ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/private/privkey.pem" -out "$work/private/fullchain.pem" \
    -days 2 -subj /CN=localhost >/dev/null 2>&1
  tls_flag=
fi
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(
  if [ "$cap_mb" -gt 0 ]; then ulimit -v $((cap_mb * 1024)); fi
  ulimit -n "$(ulimit -Hn)"
  exec "$server" -local $tls_flag -port "$port" -usersdir "$work/users" -pemdir "$work/private" -logdir "$work/logs"
) >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do
  grep -q "RPC server running" "$work/out" 2>/dev/null && break
  sleep 0.1
done
grep -q "RPC server running" "$work/out" || { cat "$work/out" "$work/err" >&2; exit 1; }
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "address-space cap: $([ "$cap_mb" -gt 0 ] && echo "$cap_mb MB" || echo none)"

python3 - "$port" "$pid" "$shape" "$rounds" "$parallel" <<'EOF'
import http.client, os, resource, socket, ssl, sys, threading, time

port, pid, shape, rounds, parallel = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])

def memory_mb(field):
    """-1 once the server has ended."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return -1

unverified = ssl.create_default_context()
unverified.check_hostname = False
unverified.verify_mode = ssl.CERT_NONE

def call(body, timeout=60):
    if shape == "tls":
        c = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=unverified)
    else:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request("POST", "/RPC2", body, {"Content-Type": "text/xml"})
        r = c.getresponse()
        return r.status, r.read()
    finally:
        c.close()

def xml_call(method, params):
    return (f"<?xml version=\"1.0\"?><methodCall><methodName>{method}</methodName>"
            f"<params>{params}</params></methodCall>").encode()

if shape == "nested":
    heavy = xml_call("version", "<param><value>" + "<a>" * 170000 + "</value></param>")
elif shape == "wide":
    values = "<value><i4>1</i4></value>" * 20000 + "<value><string>x</string></value>" * 15000
    heavy = xml_call("version", f"<param><value><array><data>{values}</data></array></value></param>")
elif shape == "empty":
    heavy = xml_call("version", "<param><value><array><data>" + "<value/>" * 62000 + "</data></array></value></param>")
elif shape in ("tls", "framing", "heads"):
    heavy = b""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
else:
    sys.exit(f"server_memory: unknown shape {shape}")
version = xml_call("version", "")
capacity = xml_call("capacity", "<param><value>bench-token</value></param><param><value>clean.csv</value></param>"
                    "<param><value><boolean>1</boolean></value></param>")
if heavy:
    print(f"{shape} body of {len(heavy) / 1024:.0f} kB, {rounds} rounds of {parallel} parallel requests")
else:
    print(f"{shape}: {rounds} rounds of {parallel} connections")

before = memory_mb("VmRSS:")
threads = len(os.listdir(f"/proc/{pid}/task"))
print(f"idle footprint: {memory_mb('VmSize:'):.0f} MB mapped, {before:.0f} MB resident, {threads} threads")
answers, latencies, capacities, stop = {}, [], [], threading.Event()

def heavy_call():
    try:
        status, _ = call(heavy)
    except Exception as e:
        status = type(e).__name__
    answers[status] = answers.get(status, 0) + 1

def meanwhile(body, answer, timeout, pause, into):
    """Calls body again and again until the load ends, noting each time taken."""
    while not stop.is_set():
        t0 = time.monotonic()
        try:
            status, text = call(body, timeout=timeout)
            ok = status == 200 and answer in text
        except Exception:
            ok = False
        into.append((time.monotonic() - t0, ok))
        time.sleep(pause)

watcher = threading.Thread(target=meanwhile, args=(version, b"0.991", 30, 0.05, latencies))
watcher.start()
measurer = threading.Thread(target=meanwhile, args=(capacity, b"instances", 120, 0.5, capacities))
measurer.start()
def connect():
    s = socket.socket()
    s.settimeout(5)
    try:
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        return None
    return s

def hold_connections(round_no):
    """One round of connections that never finish their request."""
    held = []
    if shape == "framing":
        def push():
            s = connect()
            if not s: return
            try:
                s.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;")
                piece = b"a" * 65536
                for _ in range(256): s.sendall(piece)
            except OSError:
                pass
            finally:
                s.close()
        threads = [threading.Thread(target=push) for _ in range(parallel)]
        for t in threads: t.start()
        for t in threads: t.join()
    else:
        head = b"POST /RPC2 HTTP/1.1\r\nHost: x\r\nX-Note: " + b"a" * (62 << 10) + b"\r\n"
        for i in range(parallel):
            s = connect()
            if not s: continue
            try:
                if shape == "heads":
                    s.setblocking(False)
                    s.send(head)
                elif i % 2:
                    s = unverified.wrap_socket(s)
            except OSError:
                pass
            held.append(s)
        time.sleep(1)
    peak = memory_mb("VmHWM:")
    for s in held: s.close()
    time.sleep(2)
    print(f"round {round_no + 1}: {len(held) if held else parallel} connections, peak resident {peak:.0f} MB, "
          f"resident after {memory_mb('VmRSS:'):.0f} MB")

t0 = time.monotonic()
for round_no in range(rounds):
    if not heavy:
        hold_connections(round_no)
        continue
    threads = [threading.Thread(target=heavy_call) for _ in range(parallel)]
    for t in threads: t.start()
    for t in threads: t.join()
elapsed = time.monotonic() - t0
stop.set()
watcher.join()
measurer.join()
time.sleep(1)
print(f"answers: {answers} in {elapsed:.1f} s")
print(f"resident before: {before:.0f} MB")
print(f"peak resident: {memory_mb('VmHWM:'):.0f} MB")
print(f"resident after: {memory_mb('VmRSS:'):.0f} MB")
times = sorted(t for t, _ in latencies)
failed = sum(1 for _, ok in latencies if not ok)
if times:
    print(f"version calls meanwhile: {len(times)}, failed {failed}, "
          f"median {times[len(times) // 2] * 1000:.0f} ms, p95 {times[len(times) * 95 // 100] * 1000:.0f} ms, "
          f"slowest {times[-1] * 1000:.0f} ms")
served = [t for t, ok in capacities if ok]
print(f"capacity calls meanwhile: {len(capacities)}, served {len(served)}"
      + (f", slowest {max(served):.1f} s" if served else ""))
EOF
if kill -0 "$pid" 2>/dev/null; then echo "server: still up"; else
  status=0; wait "$pid" || status=$?; pid=
  echo "server: ENDED during the load (status $status)"; tail -n 3 "$work/err"
fi
