#!/usr/bin/env bash
# How long a newcomer waits while the backend server's table of connections
# is full of one kind of client, for every kind that can hold a place in it:
#   silent      connections that send nothing
#   tls-byte    a partial TLS record: the single byte 0x16
#   hello       a whole TLS ClientHello, then nothing
#   head        one line of a head, then nothing
#   head-lines  a head that goes on, a header line every 0.2 s
#   body-stall  a whole head declaring 1000 bytes, 100 of them, then nothing
#   body-short  120 bytes every 0.2 s (just above the pace floor) toward a
#               declared 200,000, which they cannot reach in time
#   body-ends   120 bytes every 0.2 s toward a declared 2,400, which they reach
#   parked-1    calls of one user waiting for the operation turn (a job runs)
#   parked-2    the same from two users
#   keep-alive  connections left open and silent after their answer
# Each kind comes twice as many times as the table holds, and each client
# connects again as soon as the server lets it go, as an attacker would.
# For each kind, over plain HTTP and over TLS, the table shows a newcomer's
# `version` wait (median and slowest of a few; "none" counts those not
# answered within 12 s), and whether a 400 kB upload at 100 kB/s and a
# call that pauses 1 s before its last 40 bytes, sent beside the crowd,
# are answered (within 30 s).
#
#   bench/server_floods.sh [OTHER [KIND...]]      (after scripts/build)
# OTHER: another tessaro-backend, or a build folder holding one, measured
# the same way in rows of its own ("-" or nothing: this build only).
# The server runs under `ulimit -n 96`, a table of 32 connections;
# TESSARO_BACKEND names this build's server, FLOODS_DESCRIPTORS another
# limit, FLOODS_PROBES the number of `version` newcomers (3).
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH=/usr/bin:$PATH
this=${TESSARO_BACKEND:-build/bin/tessaro-backend}
other=${1:--}
shift || true
if [ "$other" != - ] && [ -d "$other" ]; then other=$other/bin/tessaro-backend; fi
for server in "$this" ${other#-}; do
  [ -x "$server" ] || { echo "server_floods: no server program at $server" >&2; exit 2; }
done
work=$(mktemp -d /tmp/server_floods.XXXXXX)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/privkey.pem" -out "$work/fullchain.pem" \
  -days 2 -subj /CN=localhost >/dev/null 2>&1
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
exec python3 - "$work" "${FLOODS_DESCRIPTORS:-96}" "${FLOODS_PROBES:-3}" "$this" "$other" "$@" <<'EOF'
import os, selectors, shutil, signal, socket, ssl, statistics, subprocess, sys, threading, time

work, descriptors, probes, this, other = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
KINDS = ["silent", "tls-byte", "hello", "head", "head-lines", "body-stall", "body-short", "body-ends",
         "parked-1", "parked-2", "keep-alive"]
kinds = sys.argv[6:] or KINDS
for k in kinds:
    if k not in KINDS:
        sys.exit(f"server_floods: unknown kind {k}; the kinds: {' '.join(KINDS)}")
builds = [("A", this)] + ([("B", other)] if other != "-" else [])
PROBE_SECONDS, CALL_SECONDS = 12, 30

client_tls = ssl.create_default_context()
client_tls.check_hostname = False
client_tls.verify_mode = ssl.CERT_NONE
TOKENS = {"u1": "token-1", "u2": "token-2", "u3": "token-3"}

def xml_call(method, params=""):
    return (f"<?xml version=\"1.0\"?><methodCall><methodName>{method}</methodName>"
            f"<params>{params}</params></methodCall>").encode()

def param(value):
    return f"<param><value>{value}</value></param>"

def head(length, extra=b""):
    return (b"POST /RPC2 HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml\r\n" + extra +
            b"Content-Length: " + str(length).encode() + b"\r\n\r\n")

def post(body, extra=b""):
    return head(len(body), extra) + body

def capacity(user):
    return post(xml_call("capacity", param(TOKENS[user]) + param("none.csv")))

def client_hello():
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = client_tls.wrap_bio(incoming, outgoing)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()

class Server:
    """A fresh server in a folder of its own under the descriptor limit."""
    def __init__(self, program, secure, name):
        self.root = os.path.join(work, name)
        shutil.rmtree(self.root, ignore_errors=True)
        for sub in ("users/u1", "users/u2", "users/u3", "private", "logs"):
            os.makedirs(os.path.join(self.root, sub))
        with open(os.path.join(self.root, "private/users.csv"), "w") as f:
            f.write("email,token,userid\n" + "".join(f"{u}@example.org,{t},{u}\n" for u, t in TOKENS.items()))
        for pem in ("privkey.pem", "fullchain.pem"):
            shutil.copy(os.path.join(work, pem), os.path.join(self.root, "private", pem))
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        self.secure = secure
        args = [program, "-local", "-port", str(self.port), "-usersdir", self.root + "/users",
                "-pemdir", self.root + "/private", "-logdir", self.root + "/logs"] + ([] if secure else ["-nossl"])
        self.err = open(os.path.join(self.root, "err"), "w+")
        self.proc = subprocess.Popen(["bash", "-c", f'ulimit -n {descriptors} && exec "$@"', "server"] + args,
                                     stdout=subprocess.PIPE, stderr=self.err, stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline()
        while line and b"RPC server running" not in line:
            line = self.proc.stdout.readline()
        if not line:
            self.err.seek(0)
            sys.exit(f"server_floods: {program} did not start: {self.err.read()}")
        self.err.seek(0)
        said = self.err.read()
        at = said.find("up to ")
        self.table = int(said[at + 6:].split()[0]) if at >= 0 else 32

    def connect(self, timeout=None):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        return client_tls.wrap_socket(s) if self.secure else s

    def hold_job(self):
        """A job of user u1's that runs until the server ends."""
        user = os.path.join(self.root, "users/u1")
        with open(os.path.join(user, "a.py"), "w") as f:
            f.write("import os, sys, time\nopen(sys.argv[0] + '.pid', 'w').write(str(os.getpid()))\n"
                    "for _ in range(1200):\n    if os.path.exists(sys.argv[0] + '.go'): break\n"
                    "    time.sleep(0.05)\n")
        with open(os.path.join(user, "clean.csv"), "w") as f:
            f.write("1,0\n2,1\n")
        self.job = self.connect(timeout=60)
        self.job.sendall(post(xml_call("systemmeter", param(TOKENS["u1"]) + param("a.py") + param("model.pt") +
                                       param("clean.csv"))))
        for _ in range(200):
            if os.path.exists(os.path.join(user, "a.py.pid")):
                return
            time.sleep(0.05)
        sys.exit("server_floods: the held job never started")

    def end(self):
        open(os.path.join(self.root, "users/u1/a.py.go"), "w").close()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.err.close()

class Crowd(threading.Thread):
    """Clients of one kind on one thread, each connecting again when let go."""
    def __init__(self, server, kind, n):
        super().__init__(daemon=True)
        self.server, self.kind, self.n = server, kind, n
        self.stop = threading.Event()
        self.selector = selectors.DefaultSelector()
        self.hello = client_hello()
        self.start()

    def script(self, i):
        """What client i sends: (pause before it, bytes) pairs; reads its answer when it runs out."""
        k = self.kind
        if k == "silent": return []
        if k == "tls-byte": return [(0, b"\x16")]
        if k == "hello": return [(0, self.hello)]
        if k == "head": return [(0, b"POST /RPC2 HTTP/1.1\r\n")]
        if k == "head-lines":
            return [(0, b"POST /RPC2 HTTP/1.1\r\n")] + [(0.2, b"X-Pad: %060d\r\n" % j) for j in range(1000)]
        if k == "body-stall": return [(0, head(1000) + b" " * 100)]
        if k == "body-short": return [(0, head(200000))] + [(0.2, b" " * 120)] * 2000
        if k == "body-ends":
            body = xml_call("version")
            body += b" " * (2400 - len(body))
            return [(0, head(len(body)))] + [(0.2, body[j:j + 120]) for j in range(0, len(body), 120)]
        if k == "parked-1": return [(0, capacity("u2"))]
        if k == "parked-2": return [(0, capacity("u2" if i % 2 else "u3"))]
        if k == "keep-alive": return [(0, post(xml_call("version"), b"Connection: keep-alive\r\n"))]

    def open(self, i):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", self.server.port))
        except BlockingIOError:
            pass
        raw = self.kind in ("silent", "tls-byte", "hello") or not self.server.secure
        c = {"i": i, "sock": s, "tls": None, "connected": False, "shaken": raw, "steps": self.script(i),
             "next": time.monotonic(), "retry": 0}
        self.selector.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, c)
        return c

    def drop(self, c):
        self.selector.unregister(c["sock"])
        c["sock"].close()
        c["sock"] = None
        c["retry"] = time.monotonic() + 0.05

    def run(self):
        clients = [self.open(i) for i in range(self.n)]
        while not self.stop.is_set():
            now = time.monotonic()
            for c in clients:
                if c["sock"] is None and now >= c["retry"]:
                    clients[c["i"]] = self.open(c["i"])
            for key, events in self.selector.select(0.02):
                c = key.data
                try:
                    self.step(c, events)
                except (OSError, ssl.SSLError, ValueError):
                    self.drop(c)

    def step(self, c, events):
        if not c["connected"]:
            if c["sock"].getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                return self.drop(c)
            c["connected"] = True
            if not c["shaken"]:
                self.selector.unregister(c["sock"])
                c["tls"] = c["sock"] = client_tls.wrap_socket(c["sock"], do_handshake_on_connect=False)
                self.selector.register(c["sock"], selectors.EVENT_READ | selectors.EVENT_WRITE, c)
        s = c["sock"]
        if not c["shaken"]:
            try:
                s.do_handshake()
                c["shaken"] = True
                c["next"] = time.monotonic()
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                return
        if events & selectors.EVENT_READ:
            try:
                got = s.recv(65536)
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                got = None
            if got == b"":
                return self.drop(c)
            if got and self.kind == "keep-alive":
                c["steps"] = []  # answered: it stays open and says nothing more
        if c["steps"] and time.monotonic() >= c["next"]:
            s.send(c["steps"][0][1])
            c["steps"].pop(0)
            c["next"] = time.monotonic() + (c["steps"][0][0] if c["steps"] else 0)
        wanted = selectors.EVENT_READ | (selectors.EVENT_WRITE if c["steps"] or not c["shaken"] else 0)
        if c["sock"] is not None:
            self.selector.modify(c["sock"], wanted, c)

def exchange(server, pieces, seconds):
    """Sends the pieces ((pause, bytes)) on a fresh connection; its time to a 200 answer, or None."""
    t0 = time.monotonic()
    try:
        s = server.connect(timeout=seconds)
        with s:
            for pause, piece in pieces:
                time.sleep(pause)
                s.sendall(piece)
            answer = b""
            while b"\r\n" not in answer and time.monotonic() - t0 < seconds:
                s.settimeout(max(0.01, seconds - (time.monotonic() - t0)))
                more = s.recv(4096)
                if not more:
                    break
                answer += more
    except (OSError, ssl.SSLError):
        return None
    return time.monotonic() - t0 if answer.startswith(b"HTTP/1.1 200") else None

UPLOAD = xml_call("version", param("<string>" + "x" * (400 << 10) + "</string>"))
VERSION = xml_call("version")

def measure(program, kind, secure):
    server = Server(program, secure, f"{kind}-{'tls' if secure else 'plain'}")
    try:
        if kind.startswith("parked"):
            server.hold_job()
        crowd = Crowd(server, kind, 2 * server.table)
        time.sleep(2)
        waits = []
        for _ in range(probes):
            waits.append(exchange(server, [(0, post(VERSION))], PROBE_SECONDS))
            time.sleep(0.3)
        results = {}
        def upload():
            pieces = [(0, head(len(UPLOAD)))] + [(0.1, UPLOAD[j:j + (10 << 10)]) for j in range(0, len(UPLOAD), 10 << 10)]
            results["upload"] = exchange(server, pieces, CALL_SECONDS)
        def paused():
            request = post(VERSION)
            results["pause"] = exchange(server, [(0, request[:-40]), (1.0, request[-40:])], CALL_SECONDS)
        calls = [threading.Thread(target=upload), threading.Thread(target=paused)]
        for t in calls: t.start()
        for t in calls: t.join()
        crowd.stop.set()
        crowd.join()
        alive = server.proc.poll() is None
    finally:
        server.end()
    answered = sorted(w for w in waits if w is not None)
    wait = f"{statistics.median(answered):.2f} / {answered[-1]:.2f} s" if answered else "-"
    if len(answered) < len(waits):
        wait += f", {len(waits) - len(answered)} none"
    said = lambda t: "yes" if t is not None else "no"
    return wait + ("" if alive else " (server died)"), said(results.get("upload")), said(results.get("pause"))

print(f"server under ulimit -n {descriptors}; crowd of twice its table; {probes} version newcomers per cell")
for label, program in builds:
    print(f"{label}: {program}")
print(f"{'kind':<11} {'build':<5} {'version plain: p50 / max':<26} {'version TLS: p50 / max':<26} "
      f"{'upload plain/TLS':<17} pause plain/TLS")
for kind in kinds:
    for label, program in builds:
        plain, tls = measure(program, kind, False), measure(program, kind, True)
        print(f"{kind:<11} {label:<5} {plain[0]:<26} {tls[0]:<26} {plain[1] + '/' + tls[1]:<17} "
              f"{plain[2]}/{tls[2]}", flush=True)
EOF
