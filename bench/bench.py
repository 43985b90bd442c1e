#!/usr/bin/env python3
"""Side-by-side benchmark of zarvoctl and its reference tools; started by bench/run.sh inside its own
network and mount namespace.

Every figure is a median over repeated runs in which zarvoctl and its reference alternate in a
shuffled order, so that drift on a shared machine hits both sides alike; the table reports ratios."""

import argparse
import math
import os
import random
import re
import resource
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

USER = "bench"
TOKEN = "bench-token-7f3a"
PORT = 1883
TLS_PORT = 8883
WS_PORT = 8083
# The WebSocket listener of the tests, in front of the broker's plain port: mosquitto as packaged has none.
WS_RELAY = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "fixtures",
                        "ws_relay.py")
# aedes (Node.js) with a plain and a WebSocket listener of its own, on a loopback address of its own with the
# sandbox's ports; bench/run.sh installs it, with the MQTT.js CLI, into NODE_DEPS.
AEDES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "aedes_broker.mjs")
NODE_DEPS = os.path.join(os.path.dirname(os.path.abspath(__file__)), ".node")
AEDES_ADDRESS = "127.0.0.2"
DEVNULL = "/dev/null"
# The minimal C clients that do only the benchmark's work: the lower bound zarvoctl is compared with.
FLOOR_SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "floor")


class BenchError(Exception):
    pass


# ---------------------------------------------------------------- running and timing one process


def spawn(argv, env, stdout=DEVNULL, stderr=DEVNULL, stdin=DEVNULL):
    """Starts argv with its standard streams on files; posix_spawn keeps the parent's size out of it."""
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, stdin, os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, stdout, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
        (os.POSIX_SPAWN_OPEN, 2, stderr, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
    ]
    # Started from a background job, SIGINT would be ignored: the loop workload stops its child with it.
    return os.posix_spawn(argv[0], argv, env, file_actions=actions, setsigdef=(signal.SIGINT,))


def wait_exit(pid):
    _, status, usage = os.wait4(pid, 0)
    return os.waitstatus_to_exitcode(status), usage


def timed_run(argv, env, stdout=DEVNULL, stderr=DEVNULL, expect=(0,)):
    """Wall time of one run from the spawn to the reaped exit."""
    start = time.perf_counter()
    pid = spawn(argv, env, stdout, stderr)
    code, _ = wait_exit(pid)
    elapsed = time.perf_counter() - start
    if expect is not None and code not in expect:
        raise BenchError(f"{' '.join(argv)} exited with {code}")
    return elapsed


def peak_rss_kib(s, argv, env, label):
    """GNU time's peak resident memory of one run of argv."""
    stats = os.path.join(s.work, f"{label}.rss")
    code, _ = wait_exit(spawn([s.time, "-f", "%M", "-o", stats, "--", *argv], env))
    if code != 0:
        raise BenchError(f"{' '.join(argv)} exited with {code}")
    with open(stats) as f:
        return int(f.read())


def interleaved(sides, rounds, warmup=2):
    """Runs every side once per round in a shuffled order; returns each side's list of results.
    `sides` maps a name to a function that runs one measurement and returns its figure."""
    for _ in range(warmup):
        for run in sides.values():
            run()
    results = {name: [] for name in sides}
    names = list(sides)
    for _ in range(rounds):
        random.shuffle(names)
        for name in names:
            results[name].append(sides[name]())
    return results


# ---------------------------------------------------------------- the broker and the profile


def make_certificates(work, host):
    """A certificate authority and a server certificate for `host` signed by it, made for this run only.
    Returns the paths of the authority, the server certificate and its key."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    base = os.path.join(work, "tls")
    os.makedirs(base)
    ca, ca_key = os.path.join(base, "ca.pem"), os.path.join(base, "ca.key")
    cert, key, csr = (os.path.join(base, name) for name in ("server.pem", "server.key", "server.csr"))
    ext = os.path.join(base, "server.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "1", "-subj", "/CN=zarvo bench CA")
    openssl("req", *ec, "-keyout", key, "-out", csr, "-subj", f"/CN={host}")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{host}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-set_serial", "1", "-days", "1",
            "-extfile", ext, "-out", cert)
    return ca, cert, key


class Broker:
    """A mosquitto broker on the namespace's loopback with a password file, as the sandbox would be;
    with `tls` (certificate and key) also a TLS listener on TLS_PORT."""

    def __init__(self, work, env, tls=None):
        self.work = work
        self.log = os.path.join(work, "broker.log")
        passwd = os.path.join(work, "passwd")
        subprocess.run(["mosquitto_passwd", "-b", "-c", passwd, USER, TOKEN], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chmod(passwd, 0o600)
        conf = os.path.join(work, "broker.conf")
        with open(conf, "w") as f:
            f.write(f"listener {PORT} 127.0.0.1\n"
                    "allow_anonymous false\n"
                    f"password_file {passwd}\n"
                    # The default of 1000 drops a fast QoS 1 burst to a subscriber that is behind.
                    "max_queued_messages 0\n"
                    "persistence false\n"
                    "user root\n"
                    f"log_dest file {self.log}\n"
                    "log_type error\nlog_type warning\nlog_type notice\nlog_type subscribe\n")
            if tls:
                # The settings below a listener line are that listener's.
                f.write(f"listener {TLS_PORT} 127.0.0.1\ncertfile {tls[0]}\nkeyfile {tls[1]}\n")
        self.conf, self.env = conf, env
        self.ports = [PORT] + ([TLS_PORT] if tls else [])
        self.start()

    def start(self):
        """Starts the broker and returns once it takes connections."""
        ports = self.ports
        self.process = subprocess.Popen(["mosquitto", "-c", self.conf], env=self.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                for port in ports:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                if self.process.poll() is not None:
                    break
                time.sleep(0.05)
        raise BenchError(f"the broker did not start; see {self.log}")

    def log_size(self):
        return os.path.getsize(self.log)

    def wait_subscribed(self, client_id, topic, since, timeout=10):
        """Waits for the broker's own log line of this client's subscription, written after `since`."""
        wanted = f": {client_id} 1 {topic}\n"
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(self.log) as f:
                f.seek(since)
                if wanted in f.read():
                    return
            time.sleep(0.005)
        raise BenchError(f"{client_id} did not subscribe to {topic} within {timeout} s")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class Setup:
    def __init__(self, args, work):
        self.binary = args.binary
        self.host = args.host
        self.work = work
        self.time = shutil.which("time", path="/usr/bin:/bin") or "/usr/bin/time"
        self.tools = {name: shutil.which(name)
                      for name in ("mosquitto_pub", "mosquitto_sub", "tail", "true", "openssl", "strace", "cc")}
        missing = [name for name, path in self.tools.items() if not path]
        if missing:
            raise BenchError("missing tools: " + ", ".join(missing))
        home = os.path.join(work, "home")
        os.makedirs(home)
        self.env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": home,
                    "ZARVO_SANDBOX_PROFILE_ROOT": os.path.join(work, "profiles")}
        # The references run in the caller's locale, as they would for the user; zarvoctl reads none.
        self.env.update({k: v for k, v in os.environ.items() if k == "LANG" or k.startswith("LC_")})
        self.locale = self.env.get("LC_ALL") or self.env.get("LANG") or "C"
        self.mosq = ["-h", self.host, "-p", str(PORT), "-u", USER, "-P", TOKEN, "-V", "mqttv311"]
        self.ca = None  # the authority of the TLS listener, once made

    def zarvoctl(self, *args):
        return [self.binary, *args]

    def floor(self, name, *args):
        """The command line of the floor client `name`, built statically into the run's directory at its
        first use; it takes a numeric address, since the floor does no name lookup."""
        path = os.path.join(self.work, name)
        if not os.path.exists(path):
            source = os.path.join(FLOOR_SOURCES, f"{name}.c")
            done = subprocess.run([self.tools["cc"], "-O2", "-static", "-o", path, source],
                                  capture_output=True, text=True)
            if done.returncode != 0:
                raise BenchError(f"building {name} failed:\n{done.stderr.strip()}")
        return [path, "127.0.0.1", str(PORT), *args]

    def make_profile(self):
        env = dict(self.env, ZARVO_SANDBOX_CREDENTIAL_TOKEN=TOKEN)
        done = subprocess.run(self.zarvoctl("sandbox", "profile", "init", "--user", USER), env=env,
                              capture_output=True, text=True)
        return done.returncode == 0, done.stderr.strip()


# ---------------------------------------------------------------- the table


class Row:
    def __init__(self, workload, reference, measure, zarvo, ref, ratio, goal, met, note=""):
        self.cells = [workload, reference, measure, zarvo, ref, ratio, goal, met]
        self.note = note


def fmt_ms(seconds):
    return f"{seconds * 1000:.2f} ms"


def fmt_s(seconds):
    return f"{seconds:.2f} s"


def fmt_ratio(value):
    return f"{value:.2f}"


def print_table(rows, out=sys.stdout):
    header = ["workload", "reference", "measure", "zarvoctl", "reference", "ratio", "goal", "met"]
    table = [header] + [row.cells for row in rows]
    widths = [max(len(line[i]) for line in table) for i in range(len(header))]

    def line(cells):
        return "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"

    print(line(header), file=out)
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|", file=out)
    for row in rows:
        print(line(row.cells), file=out)
    notes = [row for row in rows if row.note]
    if notes:
        print(file=out)
        for row in notes:
            print(f"- {row.cells[0]}, {row.cells[2]}: {row.note}", file=out)
    out.flush()


# ---------------------------------------------------------------- workloads


def bench_startup(s, quick):
    rounds = 40 if quick else 300
    z = s.zarvoctl("version")
    check = subprocess.run(z, env=s.env, capture_output=True, text=True)
    if check.returncode != 0 or not check.stdout.startswith("Zarvo Broker "):
        raise BenchError("zarvoctl version did not print its version line")
    m = medians(interleaved({
        "z": lambda: timed_run(z, s.env),
        "ref": lambda: timed_run([s.tools["mosquitto_pub"], "--help"], s.env, expect=None),  # exits 1
        "floor": lambda: timed_run([s.tools["true"]], s.env),
    }, rounds))
    return [compare("start-up: version", "mosquitto_pub --help", "wall time", m["z"], m["ref"], "<= 1.00"),
            compare("start-up: version", "/bin/true (floor)", "wall time", m["z"], m["floor"], "report")]


def compare(workload, reference, measure, zarvo, ref, goal, fmt=fmt_ms, note=""):
    """A row for two medians; `goal` is "report" or a bound on their ratio, "<= X" or ">= X"."""
    ratio = zarvo / ref if ref else float("inf")
    if goal == "report":
        met = "-"
    else:
        op, bound = goal.split()
        shown = round(ratio, 2)  # judged as printed, so that a ratio equal to the bound never reads as missed
        met = "yes" if (shown >= float(bound) if op == ">=" else shown <= float(bound)) else "NO"
    return Row(workload, reference, measure, fmt(zarvo), fmt(ref), fmt_ratio(ratio), goal, met, note)


def medians(results):
    return {name: statistics.median(values) for name, values in results.items()}


def count_syscalls(s, argv, label):
    """The system calls of one run of argv and every process it starts, as strace counts them."""
    out = os.path.join(s.work, f"strace-{label}")
    done = subprocess.run([s.tools["strace"], "-f", "-c", "-o", out, "--", *argv], env=s.env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if done.returncode != 0:
        raise BenchError(f"{' '.join(argv)} exited with {done.returncode} under strace")
    with open(out) as f:
        for line in f:
            fields = line.split()
            if fields and fields[-1] == "total":
                return int(fields[3])  # % time, seconds, usecs/call, calls, [errors,] total
    raise BenchError(f"no total line in {out}")


def bench_publish(s, quick):
    name = "one QoS 1 publish"
    rounds = 15 if quick else 100
    payload = "21.5"
    topic = f"sandbox/{USER}/bench/one"
    z = s.zarvoctl("pub", "--user", USER, "--topic", "bench/one", "-m", payload)
    ref = [s.tools["mosquitto_pub"], *s.mosq, "-i", "bench-ref-pub", "-q", "1", "-t", topic, "-m", payload]
    floor = s.floor("floor_pub", "bench-floor-pub", USER, TOKEN, topic, payload)
    check = subprocess.run(floor, env=s.env, capture_output=True, text=True)
    if check.returncode != 0 or check.stdout != "published=true\n":
        raise BenchError(f"floor_pub failed: {check.stderr.strip()}")
    m = medians(interleaved({"z": lambda: timed_run(z, s.env), "ref": lambda: timed_run(ref, s.env),
                             "floor": lambda: timed_run(floor, s.env)}, rounds))
    # Outside the timed rounds: strace slows every call down.
    calls = {"z": count_syscalls(s, z, "z-pub"), "ref": count_syscalls(s, ref, "ref-pub"),
             "floor": count_syscalls(s, floor, "floor-pub")}
    return [compare(name, "mosquitto_pub -q 1", "start to exit", m["z"], m["ref"], "<= 1.00"),
            compare(name, "floor_pub (floor)", "start to exit", m["z"], m["floor"], "<= 1.50"),
            Row(name, "floor_pub (floor)", "system calls", str(calls["z"]), str(calls["floor"]),
                fmt_ratio(calls["z"] / calls["floor"]), "<= 50 calls", "yes" if calls["z"] <= 50 else "NO",
                note="strace -f -c of one run of each, outside the timed rounds"),
            compare(name, "mosquitto_pub -q 1", "system calls", calls["z"], calls["ref"], "report",
                    fmt=str)]


def bench_mqtt5_publish(s, quick):
    """The one publish at MQTT 5, beside the same at 3.1.1 and mosquitto_pub at 5."""
    name = "one QoS 1 publish, MQTT 5"
    rounds = 15 if quick else 100
    payload = "21.5"
    topic = f"sandbox/{USER}/bench/one"
    z = s.zarvoctl("pub", "--user", USER, "--topic", "bench/one", "-m", payload)
    z5 = [*z, "--mqtt-version", "5"]
    ref5 = [s.tools["mosquitto_pub"], *s.mosq, "-V", "mqttv5", "-i", "bench-ref-pub", "-q", "1", "-t", topic,
            "-m", payload]
    check = subprocess.run(z5, env=s.env, capture_output=True, text=True)
    if check.returncode != 0:
        raise BenchError(f"zarvoctl pub --mqtt-version 5 failed: {check.stderr.strip()}")
    m = medians(interleaved({"z5": lambda: timed_run(z5, s.env), "z": lambda: timed_run(z, s.env),
                             "ref5": lambda: timed_run(ref5, s.env)}, rounds))
    return [compare(name, "zarvoctl pub at 3.1.1", "start to exit", m["z5"], m["z"], "<= 1.03"),
            compare(name, "mosquitto_pub -V mqttv5 -q 1", "start to exit", m["z5"], m["ref5"], "<= 1.00")]


def bench_tls_publish(s, quick):
    """The publish above over TLS, with the run's own authority as the only trusted one on both sides;
    zarvoctl over plain TCP runs in the same rounds, which shows what TLS costs it."""
    name = "one QoS 1 publish over TLS"
    rounds = 15 if quick else 100
    payload = "21.5"
    z = s.zarvoctl("pub", "--user", USER, "--topic", "bench/tls", "-m", payload, "--tls", "--cafile", s.ca)
    plain = s.zarvoctl("pub", "--user", USER, "--topic", "bench/tls", "-m", payload)
    ref = [s.tools["mosquitto_pub"], "-h", s.host, "-p", str(TLS_PORT), "--cafile", s.ca, "-u", USER, "-P", TOKEN,
           "-V", "mqttv311", "-i", "bench-ref-tls", "-q", "1", "-t", f"sandbox/{USER}/bench/tls", "-m", payload]
    m = medians(interleaved({"z": lambda: timed_run(z, s.env), "ref": lambda: timed_run(ref, s.env),
                             "plain": lambda: timed_run(plain, s.env)}, rounds))
    return [compare(name, "mosquitto_pub --cafile -p 8883 -q 1", "start to exit", m["z"], m["ref"], "<= 1.00"),
            compare(name, "itself over plain TCP", "start to exit", m["z"], m["plain"], "report")]


def bench_stored_publish(s, quick):
    """The publish above through a profile that stores its broker (the same host and port, so the lookup and
    the connection are the same), interleaved with today's publish to the built-in host: what reading and
    checking the stored connection costs."""
    name = "one QoS 1 publish, stored broker"
    rounds = 15 if quick else 100
    payload = "21.5"
    root = os.path.join(s.work, "stored-profiles")
    env = dict(s.env, ZARVO_SANDBOX_PROFILE_ROOT=root)
    made = subprocess.run(s.zarvoctl("sandbox", "profile", "init", "--user", USER, "--broker", f"{s.host}:{PORT}"),
                          env=dict(env, ZARVO_SANDBOX_CREDENTIAL_TOKEN=TOKEN), capture_output=True, text=True)
    if made.returncode != 0:
        raise BenchError(f"sandbox profile init --broker failed: {made.stderr.strip()}")
    z = s.zarvoctl("pub", "--user", USER, "--topic", "bench/stored", "-m", payload)
    check = subprocess.run(z, env=env, capture_output=True, text=True)
    if check.returncode != 0 or f"\nbroker={s.host}:{PORT}\n" not in check.stdout:
        raise BenchError(f"pub through the stored broker failed: {check.stderr.strip()}")
    m = medians(interleaved({"z": lambda: timed_run(z, env), "builtin": lambda: timed_run(z, s.env)}, rounds))
    return [compare(name, "itself to the built-in host", "start to exit", m["z"], m["builtin"], "<= 1.00")]


class WsRelay:
    """The WebSocket listener on WS_PORT that relays to the broker's plain port."""

    def __init__(self, env):
        self.process = subprocess.Popen(["/usr/bin/python3", WS_RELAY, str(WS_PORT), str(PORT)], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", WS_PORT), timeout=1).close()
                return
            except OSError:
                if self.process.poll() is not None:
                    break
                time.sleep(0.05)
        raise BenchError("the WebSocket relay did not start (python3-websockets installed?)")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class AedesBroker(Broker):
    """aedes serving plain MQTT on PORT and WebSocket on WS_PORT of AEDES_ADDRESS from one process; the
    sandbox host points there only while `serving()` is in effect."""

    def __init__(self, work, env):
        self.work, self.env = work, env
        self.log = os.path.join(work, "aedes.log")
        open(self.log, "w").close()
        out = os.path.join(work, "aedes.out")
        self.process = subprocess.Popen(["node", AEDES, NODE_DEPS, AEDES_ADDRESS, str(PORT), str(WS_PORT), USER,
                                         TOKEN, self.log], env=env, stdout=open(out, "w"), stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.process.poll() is None:
            if "listening" in open(out).read():
                return
            time.sleep(0.05)
        raise BenchError(f"aedes did not start; see {out}")

    def serving(self, host):
        """Points the sandbox host at aedes for the `with` block, then back at mosquitto."""
        broker = self

        class Pointed:
            def __enter__(self):
                write_hosts(broker.work, host, AEDES_ADDRESS)

            def __exit__(self, *exc):
                write_hosts(broker.work, host, "127.0.0.1")

        return Pointed()


def aedes_available():
    return shutil.which("node") and os.path.isdir(os.path.join(NODE_DEPS, "node_modules", "aedes"))


def mqttjs():
    """The MQTT.js command-line client: ZARVO_BENCH_MQTTJS, the one bench/run.sh installs, or one on PATH."""
    local = os.path.join(NODE_DEPS, "node_modules", ".bin", "mqtt")
    return os.environ.get("ZARVO_BENCH_MQTTJS") or (local if os.path.exists(local) else shutil.which("mqtt"))


def bench_ws_publish(s, quick, aedes):
    """One publish over WebSocket beside the same publish over plain TCP, in the same rounds: against aedes,
    whose own listeners serve both, and against mosquitto with the Python relay of the tests as its WebSocket
    listener; beside the MQTT.js CLI over WebSocket where it is installed."""
    name = "one QoS 1 publish over WebSocket"
    rounds = 15 if quick else 100
    payload = "21.5"
    z = s.zarvoctl("pub", "--user", USER, "--topic", "bench/ws", "-m", payload, "--ws")
    plain = s.zarvoctl("pub", "--user", USER, "--topic", "bench/ws", "-m", payload)
    sides = {"z": lambda: timed_run(z, s.env), "plain": lambda: timed_run(plain, s.env)}
    js = mqttjs()
    if js:
        ref = [js, "pub", "-l", "ws", "-h", s.host, "-p", str(WS_PORT), "--path", "/mqtt", "-u", USER, "-P", TOKEN,
               "-i", "bench-ref-ws", "-q", "1", "-t", f"sandbox/{USER}/bench/ws", "-m", payload]
        sides["ref"] = lambda: timed_run(ref, s.env)
    rows = []
    if aedes:
        with aedes.serving(s.host):
            m = medians(interleaved(sides, rounds))
        rows.append(compare(f"{name}, aedes", "itself over plain TCP", "start to exit", m["z"], m["plain"], "<= 1.10",
                            note="aedes serves both from one process, on its plain and its own WebSocket listener"))
        if js:
            rows.append(compare(f"{name}, aedes", "MQTT.js CLI pub -l ws --path /mqtt -q 1", "start to exit", m["z"],
                                m["ref"], "report"))
    else:
        rows.append(Row(f"{name}, aedes", "itself over plain TCP", "start to exit", "-", "-", "-", "<= 1.10", "-",
                        note="aedes not installed: bench/run.sh installs it with npm into bench/.node"))
    m = medians(interleaved(sides, rounds))
    rows.append(compare(f"{name}, mosquitto + relay", "itself over plain TCP", "start to exit", m["z"], m["plain"],
                        "report", note="the WebSocket side goes through the Python relay of the tests and its own "
                        "connection to mosquitto; the plain side goes to mosquitto directly"))
    if js:
        rows.append(compare(f"{name}, mosquitto + relay", "MQTT.js CLI pub -l ws --path /mqtt -q 1", "start to exit",
                            m["z"], m["ref"], "report"))
    else:
        rows.append(Row(name, "MQTT.js CLI pub -l ws --path /mqtt -q 1", "start to exit", "-", "-", "-", "report", "-",
                        note="MQTT.js not installed: bench/run.sh installs it with npm, or ZARVO_BENCH_MQTTJS=<its bin/mqtt>"))
    return rows


def wait_for_lines(path, count, pid, timeout=300):
    """Waits until `path` holds `count` lines, or until `pid` is gone or the timeout passes."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(path, "rb") as f:
            if f.read().count(b"\n") >= count:
                return True
        if os.waitpid(pid, os.WNOHANG)[0]:
            return False
        time.sleep(0.02)
    return False


def ws_flood_once(s, broker, side, count, publisher_inputs):
    """One subscriber over WebSocket (zarvoctl "z", the MQTT.js CLI "js") or zarvoctl over plain TCP ("plain"),
    flooded with QoS 1 from two plain publishers. Returns (CPU seconds, peak RSS in KiB). The MQTT.js CLI has
    no message count: it is stopped once its output holds them all, and its CPU counted to then."""
    topic = f"sandbox/{USER}/flood-ws"
    client_id = f"bench-{side}-ws-sub"
    if side == "js":
        sub = [mqttjs(), "sub", "-l", "ws", "-h", s.host, "-p", str(WS_PORT), "--path", "/mqtt", "-u", USER, "-P",
               TOKEN, "-i", client_id, "-q", "1", "-t", topic]
    else:
        ws = ["--ws"] if side == "z" else []
        sub = s.zarvoctl("sub", "--user", USER, "--topic", "flood-ws", "--client-id", client_id, "-n", str(count),
                         *ws)
    stats = os.path.join(s.work, f"ws-{side}.time")
    run_flooded(s, broker, sub, client_id, topic, count, publisher_inputs, "ws-flood", f"ws-{side}",
                wrapper=[s.time, "-f", "%U %S %M", "-o", stats, "--"], stop_when_printed=side == "js")
    user, system, rss_kib = time_figures(stats)
    return float(user) + float(system), int(rss_kib)


def bench_ws_subscribe(s, broker, quick, aedes):
    """The subscriber's CPU over WebSocket beside plain TCP, flooded from two plain publishers: against aedes,
    and against mosquitto with the Python relay in front; beside the MQTT.js CLI over WebSocket against aedes."""
    count = 20000 if quick else 100000
    name = f"sub --ws -n {count}, QoS 1, 64 B"
    rounds = 2 if quick else 5
    inputs = flood_inputs(s, "ws-flood", count)
    rows = []
    js = mqttjs()
    for label, serving, goal in (("aedes", aedes, "<= 1.20"), ("mosquitto + relay", None, "report")):
        if label == "aedes" and not aedes:
            rows.append(Row(f"{name}, aedes", "itself over plain TCP", "subscriber CPU", "-", "-", "-", goal, "-",
                            note="aedes not installed: bench/run.sh installs it with npm into bench/.node"))
            continue
        target = aedes if serving else broker
        names = ("z", "plain", "js") if serving and js else ("z", "plain")
        sides = {side: (lambda side=side: ws_flood_once(s, target, side, count, inputs)) for side in names}
        if serving:
            with serving.serving(s.host):
                runs = interleaved(sides, rounds, warmup=1)
        else:
            runs = interleaved(sides, rounds, warmup=1)
        cpu, rss = ({k: statistics.median(r[i] for r in v) for k, v in runs.items()} for i in range(2))
        rows += [
            compare(f"{name}, {label}", "itself over plain TCP", "subscriber CPU", cpu["z"], cpu["plain"], goal,
                    fmt=fmt_s, note="publishers and broker share the two cores with the subscriber"
                    + ("" if serving else "; the relay as well")),
            compare(f"{name}, {label}", "itself over plain TCP", "peak RSS", rss["z"], rss["plain"], "report",
                    fmt=lambda v: f"{v / 1024:.1f} MiB"),
        ]
        if "js" in cpu:
            rows += [
                compare(f"{name}, {label}", "MQTT.js CLI sub -l ws --path /mqtt -q 1", "subscriber CPU", cpu["z"],
                        cpu["js"], "report", fmt=fmt_s,
                        note="MQTT.js has no count: stopped once its output holds every message"),
                compare(f"{name}, {label}", "MQTT.js CLI sub -l ws --path /mqtt -q 1", "peak RSS", rss["z"],
                        rss["js"], "report", fmt=lambda v: f"{v / 1024:.1f} MiB"),
            ]
    return rows


def write_payload_lines(path, start, count):
    # 64 bytes of payload per line: a sequence number padded with a fixed pattern.
    with open(path, "w") as f:
        for i in range(start, start + count):
            f.write(f"{i:010d}" + "-" * 54 + "\n")


def anon_kib(pid):
    """The private (anonymous) resident memory of a process, 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def wait_sampling_anon(time_pid, start):
    """Waits for GNU time and the subscriber under it, sampling the subscriber's private memory:
    peak RSS also counts the pages of code it maps, which says little about what it allocates."""
    child, peak = None, 0
    while True:
        done, status, _ = os.wait4(time_pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status), time.perf_counter() - start, peak
        if child is None:
            try:
                with open(f"/proc/{time_pid}/task/{time_pid}/children") as f:
                    child = int(f.read().split()[0])
            except (OSError, IndexError, ValueError):
                pass
        if child is not None:
            peak = max(peak, anon_kib(child))
        time.sleep(0.005)


def flood_inputs(s, name, count):
    """Two files of count/2 numbered 64-byte lines, one per publisher: mosquitto_pub -l silently stops past
    65535 QoS 1 lines."""
    half = count // 2
    paths = []
    for i in range(2):
        path = os.path.join(s.work, f"{name}-input-{i}")
        write_payload_lines(path, i * half, half)
        paths.append(path)
    return paths


def start_flood(s, broker, pid, client_id, topic, since, publisher_inputs, name):
    """Waits until the subscriber `pid` has subscribed (killing it if it never does), then starts one
    mosquitto_pub -l per input; returns the start time and the publishers."""
    try:
        broker.wait_subscribed(client_id, topic, since)
    except BenchError:
        os.kill(pid, signal.SIGKILL)
        wait_exit(pid)
        raise
    publisher = [s.tools["mosquitto_pub"], *s.mosq, "-q", "1", "-t", topic, "-l"]
    start = time.perf_counter()
    publishers = [spawn(publisher + ["-i", f"bench-{name}-{i}"], s.env, stdin=path)
                  for i, path in enumerate(publisher_inputs)]
    return start, publishers


def run_flooded(s, broker, sub, client_id, topic, count, publisher_inputs, name, label, wrapper=(),
                stop_when_printed=False):
    """Runs the subscriber `sub` (under `wrapper`: GNU time or strace) flooded with QoS 1 from one publisher per
    input, and checks that it exited 0 having printed `count` lines; returns the seconds from the publishers'
    start to its exit. A subscriber without a count of its own is stopped once its output holds them all."""
    out = os.path.join(s.work, f"{label}.out")
    since = broker.log_size()
    pid = spawn([*wrapper, *sub], s.env, stdout=out, stderr=os.path.join(s.work, f"{label}.err"))
    start, publishers = start_flood(s, broker, pid, client_id, topic, since, publisher_inputs, name)
    if stop_when_printed:
        got_all = wait_for_lines(out, count, pid)
        # The wrapper's child is the subscriber: stopped, the wrapper still reports its figures.
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            for child in f.read().split():
                os.kill(int(child), signal.SIGTERM)
        wait_exit(pid)
        code = 0 if got_all else 1
    else:
        code, _ = wait_exit(pid)
    elapsed = time.perf_counter() - start
    for p in publishers:
        wait_exit(p)
    if code != 0:
        raise BenchError(f"the {label} subscriber exited with {code}")
    with open(out, "rb") as f:
        printed = f.read().count(b"\n")
    if printed != count:
        raise BenchError(f"the {label} subscriber printed {printed} lines, not {count}")
    return elapsed


def time_figures(stats):
    """The figures GNU time wrote; its last line, since a command ended by a signal is said first."""
    with open(stats) as f:
        return f.read().rstrip("\n").split("\n")[-1].split()


def flood_once(s, broker, side, count, publisher_inputs):
    """Starts one subscriber for `count` messages, floods it with QoS 1 from two publishers and
    returns (seconds from the publishers' start to its exit, its CPU seconds, its peak RSS and peak
    private memory in KiB)."""
    topic = f"sandbox/{USER}/flood"
    out = os.path.join(s.work, f"flood-{side}.out")
    stats = os.path.join(s.work, f"flood-{side}.time")
    if side in ("z", "z5"):
        client_id = f"{USER}-sub"
        level = ["--mqtt-version", "5"] if side == "z5" else []
        sub = s.zarvoctl("sub", "--user", USER, "--topic", "flood", "-n", str(count), *level)
    elif side in ("ref", "ref5"):
        client_id = f"bench-{side}-sub"
        level = ["-V", "mqttv5"] if side == "ref5" else []
        sub = [s.tools["mosquitto_sub"], *s.mosq, "-i", client_id, "-q", "1", "-t", topic, "-C", str(count), *level]
    else:  # floor, floor-held
        client_id = f"bench-{side}-sub"
        hold = ["--hold"] if side == "floor-held" else []
        sub = s.floor("floor_sub", client_id, USER, TOKEN, topic, str(count), *hold)
    since = broker.log_size()
    pid = spawn([s.time, "-f", "%U %S %M", "-o", stats, "--", *sub], s.env, stdout=out,
                stderr=os.path.join(s.work, f"flood-{side}.err"))
    start, publishers = start_flood(s, broker, pid, client_id, topic, since, publisher_inputs, "flood")
    code, elapsed, anon_kib = wait_sampling_anon(pid, start)
    for p in publishers:
        wait_exit(p)
    if code != 0:
        raise BenchError(f"the {side} subscriber exited with {code}")
    with open(out, "rb") as f:
        lines = f.read().split(b"\n")
    if len(lines) != count + 1 or any(len(line) != 64 for line in lines[:-1]):
        raise BenchError(f"the {side} subscriber printed {len(lines) - 1} lines, not {count} of 64 bytes")
    user, system, rss_kib = time_figures(stats)
    return elapsed, float(user) + float(system), int(rss_kib), anon_kib


def tls_flood_once(s, broker, side, count, publisher_inputs, count_calls=False):
    """One subscriber over TLS (zarvoctl or mosquitto_sub, both trusting only the run's authority) or
    zarvoctl over plain TCP, flooded with QoS 1 from two plain publishers. Returns (CPU seconds, peak RSS in
    KiB), or with `count_calls` the system calls strace counts, outside any timed round."""
    topic = f"sandbox/{USER}/flood-tls"
    client_id = f"bench-{side}-tls-sub"
    if side == "ref":
        sub = [s.tools["mosquitto_sub"], "-h", s.host, "-p", str(TLS_PORT), "--cafile", s.ca, "-u", USER, "-P",
               TOKEN, "-V", "mqttv311", "-i", client_id, "-q", "1", "-t", topic, "-C", str(count)]
    else:
        tls = ["--cafile", s.ca] if side == "z" else []
        sub = s.zarvoctl("sub", "--user", USER, "--topic", "flood-tls", "--client-id", client_id, "-n", str(count),
                         *tls)
    stats = os.path.join(s.work, f"tls-{side}.{'strace' if count_calls else 'time'}")
    wrapper = ([s.tools["strace"], "-f", "-c", "-o", stats, "--"] if count_calls
               else [s.time, "-f", "%U %S %M", "-o", stats, "--"])
    run_flooded(s, broker, sub, client_id, topic, count, publisher_inputs, "tls-flood", f"tls-{side}", wrapper)
    if count_calls:
        with open(stats) as f:
            for line in f:
                fields = line.split()
                if fields and fields[-1] == "total":
                    return int(fields[3])
        raise BenchError(f"no total line in {stats}")
    user, system, rss_kib = time_figures(stats)
    return float(user) + float(system), int(rss_kib)


def bench_tls_subscribe(s, broker, quick):
    count = 20000 if quick else 100000
    name = f"sub --cafile -n {count}, QoS 1, 64 B"
    reference = f"mosquitto_sub --cafile -p 8883 -q 1 -C {count}"
    rounds = 2 if quick else 5
    inputs = flood_inputs(s, "tls-flood", count)
    runs = interleaved({side: (lambda side=side: tls_flood_once(s, broker, side, count, inputs))
                        for side in ("z", "ref", "plain")}, rounds, warmup=1)
    cpu, rss = ({k: statistics.median(r[i] for r in v) for k, v in runs.items()} for i in range(2))
    calls = {side: tls_flood_once(s, broker, side, count, inputs, count_calls=True) / count
             for side in ("z", "plain", "ref")}
    per_message = lambda v: f"{v:.2f}"
    return [
        compare(name, reference, "subscriber CPU", cpu["z"], cpu["ref"], "<= 0.20", fmt=fmt_s,
                note="publishers (plain TCP) and broker share the two cores with the subscriber"),
        compare(name, "itself over plain TCP", "subscriber CPU", cpu["z"], cpu["plain"], "<= 2.00", fmt=fmt_s),
        compare(name, reference, "peak RSS", rss["z"], rss["ref"], "<= 1.00", fmt=lambda v: f"{v / 1024:.1f} MiB"),
        compare(name, "itself over plain TCP", "system calls per message", calls["z"], calls["plain"], "<= 1.50",
                fmt=per_message, note="strace -f -c of one run each, outside the timed rounds"),
        compare(name, reference, "system calls per message", calls["z"], calls["ref"], "report", fmt=per_message),
    ]


def bench_subscribe(s, broker, quick):
    count = 20000 if quick else 100000
    name = f"sub -n {count}, QoS 1, 64 B"
    reference = f"mosquitto_sub -q 1 -C {count}"
    rounds = 2 if quick else 5
    inputs = flood_inputs(s, "flood", count)
    # floor_sub acknowledges each read's messages at once; with --hold it waits for 10 or a 2 ms lull.
    runs = interleaved({side: (lambda side=side: flood_once(s, broker, side, count, inputs))
                        for side in ("z", "ref", "floor", "floor-held")}, rounds, warmup=1)
    elapsed, cpu, rss, anon = ({k: statistics.median(r[i] for r in v) for k, v in runs.items()} for i in range(4))
    rate = {k: count / v for k, v in elapsed.items()}
    floor, held = "floor_sub (floor)", "floor_sub --hold (floor)"
    return [
        compare(name, reference, "messages/s", rate["z"], rate["ref"], ">= 1.00",
                fmt=lambda v: f"{v:.0f}",
                note="publishers and broker share the two cores with the subscriber; CPU is its own cost"),
        compare(name, reference, "first publish to exit", elapsed["z"], elapsed["ref"], "<= 0.85", fmt=fmt_s),
        compare(name, floor, "first publish to exit", elapsed["z"], elapsed["floor"], "report", fmt=fmt_s),
        compare(name, held, "first publish to exit", elapsed["z"], elapsed["floor-held"], "report", fmt=fmt_s),
        compare(name, reference, "subscriber CPU", cpu["z"], cpu["ref"], "<= 0.20", fmt=fmt_s),
        compare(name, floor, "subscriber CPU", cpu["z"], cpu["floor"], "<= 0.50", fmt=fmt_s),
        compare(name, held, "subscriber CPU", cpu["z"], cpu["floor-held"], "report", fmt=fmt_s),
        compare(name, reference, "peak RSS", rss["z"], rss["ref"], "<= 1.00",
                fmt=lambda v: f"{v / 1024:.1f} MiB"),
        compare(name, reference, "peak private memory", anon["z"], anon["ref"], "report",
                fmt=lambda v: f"{v / 1024:.2f} MiB",
                note="RssAnon sampled every 5 ms: what the subscriber allocates, without the code it maps"),
    ]


def log_line(i):
    return (f"2024-05-01T12:{i // 60 % 60:02d}:{i % 60:02d}Z notice: New client connected from "
            f"127.0.0.1:{40000 + i % 20000} as client-{i} (p2, c1, k60, u'user{i % 97}').\n")


def write_log(path, size, sparse_head=0):
    """A log file of about `size` bytes; with `sparse_head` its first bytes are a hole and cost no disk."""
    with open(path, "wb") as f:
        if sparse_head:
            f.truncate(sparse_head)
            f.seek(sparse_head)
        block = "".join(log_line(i) for i in range(10000)).encode()
        written = sparse_head
        while written < size:
            piece = block[:size - written]
            if len(piece) < len(block):
                piece = piece[:piece.rfind(b"\n") + 1]  # whole lines only, as a broker writes them
                if not piece:
                    break
            f.write(piece)
            written += len(piece)


def write_one_line(path, size):
    block = bytes(random.Random(7).choice(b"abcdefghijklmnopqrstuvwxyz 0123456789") for _ in range(1 << 20))
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(block)


def bench_logs(s, quick):
    name = "logs --tail 50"
    mib = 1 << 20
    # (label, content, size, the file whose figure "flat" is measured against)
    files = [("1 MB", "lines", mib, None), ("100 MB", "lines", 100 * mib, "1 MB"),
             ("2 GB", "sparse", 2048 * mib, "1 MB"), ("1 MB, no line feed", "one-line", mib, None),
             ("200 MB, no line feed", "one-line", 200 * mib, "1 MB, no line feed")]
    logs_dir = tempfile.mkdtemp(prefix="zarvo-bench-logs-", dir="/tmp")
    try:
        free = shutil.disk_usage(logs_dir).free
        if free < 1024 * mib:
            raise BenchError(f"only {free // mib} MiB free in /tmp; the log files need about 320 MiB")
        # Every file takes part in the same interleaved rounds, so that drift cannot pass for growth.
        sides, rss_sides = {}, {}
        for label, kind, size, _ in files:
            path = os.path.join(logs_dir, f"{len(sides)}.log")
            if kind == "lines":
                write_log(path, size)
            elif kind == "sparse":
                write_log(path, size, sparse_head=size - 8 * mib)  # the hole costs no disk
            else:
                write_one_line(path, size)
            z = s.zarvoctl("logs", "--log-file", path, "--tail", "50")
            ref = [s.tools["tail"], "-n", "50", path]
            sides[(label, "ref")] = lambda ref=ref: timed_run(ref, s.env)
            if label == "1 MB" and s.locale not in ("C", "POSIX"):
                # tail reads its locale at start; the plain C locale spares it that.
                sides[(label, "ref_c")] = lambda ref=ref: timed_run(ref, dict(s.env, LC_ALL="C"))
            sides[(label, "z")] = lambda z=z: timed_run(z, s.env)
            if kind != "one-line":
                check_same_tail(s, z, ref)
            if label == "1 MB":
                rss_sides = {"z": lambda z=z: peak_rss_kib(s, z, s.env, "logs-z"),
                             "ref": lambda ref=ref: peak_rss_kib(s, ref, s.env, "logs-ref")}
        m = medians(interleaved(sides, 10 if quick else 60))
        rss = medians(interleaved(rss_sides, 5 if quick else 20, warmup=1))
    finally:
        shutil.rmtree(logs_dir)

    rows = []
    for label, kind, size, baseline in files:
        # The small file without a line feed only sets the base for the 200 MB one.
        goal = "report" if kind == "one-line" and baseline is None else "<= 1.00"
        z = m[(label, "z")]
        rows.append(compare(f"{name}, {label}", "tail -n 50", "wall time", z, m[(label, "ref")], goal))
        if (label, "ref_c") in m:
            rows.append(compare(f"{name}, {label}", "tail -n 50, LC_ALL=C", "wall time", z, m[(label, "ref_c")],
                                "report"))
        if baseline is None:
            continue
        # Growth against the same tool on the small file: flat means bounded by the window, not the file.
        growth = z / m[(baseline, "z")]
        rows.append(Row(f"{name}, {label}", f"itself at {baseline}", "growth", fmt_ratio(growth),
                        fmt_ratio(m[(label, "ref")] / m[(baseline, "ref")]), fmt_ratio(growth), "flat: <= 1.20",
                        "yes" if round(growth, 2) <= 1.2 else "NO"))
    rows.append(compare(f"{name}, 1 MB", "tail -n 50", "peak RSS", rss["z"], rss["ref"], "<= 1.00",
                        fmt=lambda v: f"{v / 1024:.2f} MiB"))
    return rows


def check_same_tail(s, z, ref):
    mine = subprocess.run(z, env=s.env, capture_output=True).stdout
    theirs = subprocess.run(ref, env=s.env, capture_output=True).stdout
    lines = mine.split(b"Lines:\n", 1)[-1]
    if lines != theirs:
        raise BenchError(f"{' '.join(z)} and {' '.join(ref)} show different lines")


def bench_loop(s, quick):
    name = "pub --loop -i 0.1, 3 s"
    runs = 1 if quick else 3
    counts = []
    out = os.path.join(s.work, "loop.out")
    for _ in range(runs):
        pid = spawn(s.zarvoctl("pub", "--user", USER, "--topic", "bench/loop", "-m", "tick", "--loop", "-i", "0.1"),
                    s.env, stdout=out, stderr=os.path.join(s.work, "loop.err"))
        time.sleep(3.0)
        os.kill(pid, signal.SIGINT)
        wait_exit(pid)
        with open(out) as f:
            counts.append(sum(1 for line in f if line == f"published: sandbox/{USER}/bench/loop\n"))
    count = statistics.median(counts)
    ratio = count / 30
    return [Row(name, "ideal: 30 publishes", "publishes", f"{count:g}", "30", fmt_ratio(ratio), "0.90 - 1.10",
                "yes" if 0.9 <= ratio <= 1.1 else "NO")]


def cpu_seconds(usage):
    return usage.ru_utime + usage.ru_stime


def bench_tls_loop(s, quick):
    """CPU per cycle of pub --loop over TLS, whose cycles after the first resume the TLS session, beside one
    whole pub --tls (start, full handshake, exit): the loop's CPU less that of one whole run, per later cycle."""
    name = "pub --loop -i 0.1 --tls, 3 s"
    rounds = 5 if quick else 20
    tls = ["--tls", "--cafile", s.ca]
    once = s.zarvoctl("pub", "--user", USER, "--topic", "bench/tls-loop", "-m", "tick", *tls)
    full = []
    for _ in range(rounds):
        code, usage = wait_exit(spawn(once, s.env))
        if code != 0:
            raise BenchError(f"{' '.join(once)} exited with {code}")
        full.append(cpu_seconds(usage))
    first = statistics.median(full)
    out = os.path.join(s.work, "tls-loop.out")
    per_cycle = []
    for _ in range(1 if quick else 3):
        pid = spawn(s.zarvoctl("pub", "--user", USER, "--topic", "bench/tls-loop", "-m", "tick", "--loop", "-i", "0.1",
                               *tls), s.env, stdout=out, stderr=os.path.join(s.work, "tls-loop.err"))
        time.sleep(3.0)
        os.kill(pid, signal.SIGINT)
        _, usage = wait_exit(pid)
        with open(out) as f:
            cycles = sum(1 for line in f if line.startswith("published: "))
        if cycles < 2:
            raise BenchError("pub --loop --tls published fewer than 2 messages in 3 s")
        per_cycle.append((cpu_seconds(usage) - first) / (cycles - 1))
    later = statistics.median(per_cycle)
    return [Row(name, "one whole pub --tls (full handshake)", "CPU per cycle", f"{later * 1000:.2f} ms",
                f"{first * 1000:.2f} ms", fmt_ratio(later / first), "report", "-",
                note="later cycles resume the TLS session; getrusage of the child")]


def count_lines_when_quiet(path, quiet=1.0, timeout=60):
    """Lines in a growing file once it has not grown for `quiet` seconds."""
    size, still_since, deadline = -1, time.monotonic(), time.monotonic() + timeout
    while time.monotonic() < deadline:
        now_size = os.path.getsize(path) if os.path.exists(path) else 0
        if now_size != size:
            size, still_since = now_size, time.monotonic()
        elif time.monotonic() - still_since >= quiet:
            break
        time.sleep(0.05)
    with open(path, "rb") as f:
        return f.read().count(b"\n")


def stream_once(s, broker, side, count, lines_path):
    """Publishes every line of `lines_path` with QoS 1 over one connection; an independent subscriber
    counts what arrives. Returns (messages delivered per second from start to exit, messages lost):
    a publisher that drops lines gets no credit for the ones it never sent."""
    topic = f"sandbox/{USER}/stream-{side}"
    out = os.path.join(s.work, f"stream-{side}.out")
    watcher_id = f"bench-watch-{side}"
    since = broker.log_size()
    watcher = spawn([s.tools["mosquitto_sub"], *s.mosq, "-i", watcher_id, "-q", "1", "-t", topic], s.env, stdout=out)
    try:
        broker.wait_subscribed(watcher_id, topic, since)
        if side == "z":
            pub = s.zarvoctl("pub", "--user", USER, "--topic", f"stream-{side}", "--stdin-lines",
                                 "--rate", "1000000")
        else:
            pub = [s.tools["mosquitto_pub"], *s.mosq, "-i", "bench-ref-stream", "-q", "1", "-t", topic, "-l"]
        start = time.perf_counter()
        code, _ = wait_exit(spawn(pub, s.env, stdin=lines_path))
        elapsed = time.perf_counter() - start
        if code != 0:
            raise BenchError(f"the {side} stream publisher exited with {code}")
        delivered = count_lines_when_quiet(out)
    finally:
        os.kill(watcher, signal.SIGTERM)
        wait_exit(watcher)
    return delivered / elapsed, count - delivered


def bench_stdin_lines(s, broker, quick):
    count = 20000 if quick else 100000
    name = f"pub --stdin-lines, {count} x 64 B"
    rounds = 2 if quick else 3
    path = os.path.join(s.work, "stream-input")
    write_payload_lines(path, 0, count)
    runs = interleaved({side: (lambda side=side: stream_once(s, broker, side, count, path))
                        for side in ("z", "ref")}, rounds, warmup=1)
    rate = {k: statistics.median(r[0] for r in v) for k, v in runs.items()}
    lost = {k: max(r[1] for r in v) for k, v in runs.items()}
    return [
        compare(name, "mosquitto_pub -q 1 -l", "delivered messages/s", rate["z"], rate["ref"], ">= 1.00",
                fmt=lambda v: f"{v:.0f}"),
        Row(name, "mosquitto_pub -q 1 -l", "messages lost (worst run)", str(lost["z"]), str(lost["ref"]), "-", "0",
            "yes" if lost["z"] == 0 else "NO", note="counted by an independent mosquitto_sub -q 1"),
    ]


def json_flood_once(s, broker, side, count, publisher_inputs):
    """One zarvoctl subscriber, plain or --json, flooded with QoS 1 from two publishers; messages/s."""
    topic = f"sandbox/{USER}/flood-json"
    client_id = f"bench-{side}-sub"
    extra = ["--json"] if side == "json" else []
    sub = s.zarvoctl("sub", "--user", USER, "--topic", "flood-json", "--client-id", client_id, "-n", str(count),
                     *extra)
    return count / run_flooded(s, broker, sub, client_id, topic, count, publisher_inputs, "json-flood",
                               f"json-{side}")


def bench_sub_json(s, broker, quick):
    count = 20000 if quick else 100000
    name = f"sub --json -n {count}, QoS 1, 64 B"
    rounds = 2 if quick else 5
    inputs = flood_inputs(s, "json-flood", count)
    runs = interleaved({side: (lambda side=side: json_flood_once(s, broker, side, count, inputs))
                        for side in ("json", "plain")}, rounds, warmup=1)
    rate = medians(runs)
    ratio = rate["json"] / rate["plain"]
    return [Row(name, f"zarvoctl sub -n {count}", "messages/s", f"{rate['json']:.0f}", f"{rate['plain']:.0f}",
                fmt_ratio(ratio), ">= 0.90", "yes" if round(ratio, 2) >= 0.90 else "NO")]


FORMAT_LAYOUT = "%I %t %p"


def format_flood_once(s, broker, side, count, publisher_inputs):
    """One subscriber flooded with QoS 1 from two publishers: zarvoctl with --format, plain zarvoctl, or
    mosquitto_sub -F with the same layout (it ends each message with a line feed itself); gives messages/s
    and the subscriber's CPU seconds."""
    topic = f"sandbox/{USER}/flood-format"
    client_id = f"bench-{side}-sub"
    stats = os.path.join(s.work, f"format-{side}.time")
    if side == "ref":
        sub = [s.tools["mosquitto_sub"], *s.mosq, "-i", client_id, "-q", "1", "-t", topic, "-C", str(count),
               "-F", FORMAT_LAYOUT]
    else:
        extra = ["--format", FORMAT_LAYOUT + "\\n"] if side == "format" else []
        sub = s.zarvoctl("sub", "--user", USER, "--topic", "flood-format", "--client-id", client_id,
                         "-n", str(count), *extra)
    elapsed = run_flooded(s, broker, sub, client_id, topic, count, publisher_inputs, "format-flood",
                          f"format-{side}", wrapper=[s.time, "-f", "%U %S", "-o", stats, "--"])
    user, system = time_figures(stats)
    return count / elapsed, float(user) + float(system)


def bench_sub_format(s, broker, quick):
    count = 20000 if quick else 100000
    name = f"sub --format '{FORMAT_LAYOUT}\\n' -n {count}, QoS 1, 64 B"
    rounds = 2 if quick else 5
    inputs = flood_inputs(s, "format-flood", count)
    runs = interleaved({side: (lambda side=side: format_flood_once(s, broker, side, count, inputs))
                        for side in ("format", "plain", "ref")}, rounds, warmup=1)
    rate, cpu = ({k: statistics.median(r[i] for r in v) for k, v in runs.items()} for i in range(2))
    return [
        compare(name, f"zarvoctl sub -n {count}", "messages/s", rate["format"], rate["plain"], ">= 0.90",
                fmt=lambda v: f"{v:.0f}"),
        compare(name, f"mosquitto_sub -F '{FORMAT_LAYOUT}'", "subscriber CPU", cpu["format"], cpu["ref"], "<= 0.50",
                fmt=fmt_s),
    ]


def paced_once(s, broker, count, rate):
    """A paced stream of `count` lines; returns (span of the arrivals at an independent subscriber, the
    stream's CPU seconds)."""
    topic = f"sandbox/{USER}/paced"
    out = os.path.join(s.work, "paced.times")
    lines = os.path.join(s.work, "paced-input")
    write_payload_lines(lines, 0, count)
    since = broker.log_size()
    watcher = spawn([s.tools["mosquitto_sub"], *s.mosq, "-i", "bench-paced-watch", "-q", "1", "-t", topic,
                     "-F", "%U"], s.env, stdout=out)
    try:
        broker.wait_subscribed("bench-paced-watch", topic, since)
        code, usage = wait_exit(spawn(s.zarvoctl("pub", "--user", USER, "--topic", "paced", "--stdin-lines",
                                                 "--rate", str(rate)), s.env, stdin=lines))
        if code != 0:
            raise BenchError(f"the paced stream exited with {code}")
        count_lines_when_quiet(out)
    finally:
        os.kill(watcher, signal.SIGTERM)
        wait_exit(watcher)
    with open(out) as f:
        times = [float(line) for line in f if line.strip()]
    if len(times) != count:
        raise BenchError(f"the paced stream delivered {len(times)} of {count} lines")
    return times[-1] - times[0], usage.ru_utime + usage.ru_stime


def one_pub_cpu(s):
    code, usage = wait_exit(spawn(s.zarvoctl("pub", "--user", USER, "--topic", "paced", "-m", "21.5"), s.env))
    if code != 0:
        raise BenchError(f"pub exited with {code}")
    return usage.ru_utime + usage.ru_stime


def bench_paced(s, broker, quick):
    count = 200 if quick else 1000
    rate = 100
    name = f"pub --stdin-lines --rate {rate}, {count} lines"
    span, cpu = paced_once(s, broker, count, rate)
    ideal = (count - 1) / rate
    per_pub = statistics.median(one_pub_cpu(s) for _ in range(20 if quick else 100))
    return [
        Row(name, f"ideal: {ideal:.2f} s", "first to last arrival", fmt_s(span), fmt_s(ideal),
            fmt_ratio(span / ideal), "0.90 - 1.10", "yes" if 0.9 <= span / ideal <= 1.1 else "NO",
            note="arrival times taken by an independent mosquitto_sub"),
        compare(name, "one zarvoctl pub per line", "CPU per message", cpu / count, per_pub, "<= 0.50", fmt=fmt_ms,
                note="user + system time of the stream over its lines, against the median of single pubs"),
    ]


def resubscribed_after_restart(s, broker, down):
    """Restarts the broker with both subscribers connected; seconds from its taking connections again to each
    one's new SUBSCRIBE in its log."""
    topics = {"z": f"sandbox/{USER}/resub-z", "ref": f"sandbox/{USER}/resub-ref"}
    since = broker.log_size()
    z = spawn(s.zarvoctl("sub", "--user", USER, "--topic", "resub-z", "--client-id", "bench-resub-z", "--reconnect"),
              s.env)
    ref = spawn([s.tools["mosquitto_sub"], *s.mosq, "-i", "bench-resub-ref", "-q", "1", "-t", topics["ref"]], s.env)
    try:
        broker.wait_subscribed("bench-resub-z", topics["z"], since)
        broker.wait_subscribed("bench-resub-ref", topics["ref"], since)
        broker.stop()
        time.sleep(down)
        since = broker.log_size()
        broker.start()
        up = time.monotonic()
        # Both watched at once: each one's time is when its line first shows.
        wanted = {"z": f": bench-resub-z 1 {topics['z']}\n", "ref": f": bench-resub-ref 1 {topics['ref']}\n"}
        taken = {}
        while len(taken) < 2:
            if time.monotonic() - up > 60:
                raise BenchError("a subscriber did not subscribe again within 60 s")
            with open(broker.log) as f:
                f.seek(since)
                text = f.read()
            for side, line in wanted.items():
                if side not in taken and line in text:
                    taken[side] = time.monotonic() - up
            time.sleep(0.005)
    finally:
        for pid in (z, ref):
            os.kill(pid, signal.SIGTERM)
            wait_exit(pid)
    return taken


def bench_reconnect(s, broker, quick):
    name = "sub --reconnect, broker restarted after 3 s"
    runs = [resubscribed_after_restart(s, broker, 3.0) for _ in range(1 if quick else 5)]
    m = {side: statistics.median(r[side] for r in runs) for side in ("z", "ref")}
    return [compare(name, "mosquitto_sub (its own reconnect)", "broker up to subscribed again", m["z"], m["ref"],
                    "report", fmt=fmt_s, note="quick spread retries while the outage is young, then 2.5 s doubling to 30 s")]



# ---------------------------------------------------------------- a crowd reconnecting to one broker


# The crowd's broker listens on one address per tool, so that each connection attempt tells its tool by where it
# goes: zarvoctl reaches CROWD_Z_ADDRESS through its host name, mosquitto_sub is given CROWD_REF_ADDRESS. The bench
# itself asks on CROWD_PROBE_PORT, outside what is counted.
CROWD_Z_ADDRESS = "127.0.0.4"
CROWD_REF_ADDRESS = "127.0.0.5"
CROWD_PROBE_PORT = 1884
CROWD_SIZE, CROWD_QUICK_SIZE = 500, 100
# How long the crowd may take to come back after one restart before the rest count as not returned.
CROWD_RETURN_LIMIT = 120.0
# How long the crowd stays subscribed before each stop: past the 10 s a connection of zarvoctl must last
# before its loss starts a new outage, from the first of its waits.
CROWD_SETTLE = 12.0
HALF_SECOND = 0.5


def orphan_proof(argv):
    """argv under setpriv: killed by the kernel should the bench die without its own clean-up."""
    return ["/usr/bin/setpriv", "--pdeathsig", "KILL", "--", *argv]


def end_all(pids, grace=10.0):
    """Ends every pid: SIGTERM, then SIGKILL for any still there after `grace` seconds; all reaped."""
    left = set(pids)
    for pid in left:
        os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + grace
    while left and time.monotonic() < deadline:
        for pid in list(left):
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                left.discard(pid)
        time.sleep(0.02)
    for pid in left:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)


def mqtt_connack(address, port, client_id, timeout=0.5):
    """True once the broker at address:port answers an MQTT 3.1.1 CONNECT with an accepting CONNACK."""
    def text(value):
        data = value.encode()
        return len(data).to_bytes(2, "big") + data

    body = text("MQTT") + bytes([4, 0xC2]) + (60).to_bytes(2, "big") + text(client_id) + text(USER) + text(TOKEN)
    try:
        with socket.create_connection((address, port), timeout=timeout) as sock:
            sock.sendall(bytes([0x10, len(body)]) + body)
            ack = b""
            while len(ack) < 4:
                got = sock.recv(4 - len(ack))
                if not got:
                    return False
                ack += got
            if ack != b"\x20\x02\x00\x00":
                return False
            sock.sendall(b"\xe0\x00")
            return True
    except OSError:
        return False


class CrowdBroker:
    """mosquitto for the crowd, with a log of every subscription; start() returns the wall-clock time at which
    it first answered a CONNECT."""

    def __init__(self, work, env):
        self.log = os.path.join(work, "crowd-broker.log")
        passwd = os.path.join(work, "crowd-passwd")
        subprocess.run(["mosquitto_passwd", "-b", "-c", passwd, USER, TOKEN], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chmod(passwd, 0o600)
        self.conf = os.path.join(work, "crowd-broker.conf")
        with open(self.conf, "w") as f:
            # The probe's listener last: once it answers, the crowd's are bound too.
            f.write(f"listener {PORT} {CROWD_Z_ADDRESS}\nlistener {PORT} {CROWD_REF_ADDRESS}\n"
                    f"listener {CROWD_PROBE_PORT} {CROWD_Z_ADDRESS}\n"
                    f"allow_anonymous false\npassword_file {passwd}\npersistence false\nuser root\n"
                    f"log_dest file {self.log}\n"
                    "log_type error\nlog_type warning\nlog_type notice\nlog_type subscribe\n")
        self.env = env
        self.pid = None

    def start(self, limit=10.0):
        self.pid = spawn(orphan_proof([shutil.which("mosquitto", path=self.env["PATH"]), "-c", self.conf]), self.env)
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if mqtt_connack(CROWD_Z_ADDRESS, CROWD_PROBE_PORT, "crowd-probe"):
                return time.time()
            if os.waitpid(self.pid, os.WNOHANG)[0] == self.pid:
                self.pid = None
                break
            time.sleep(0.002)
        raise BenchError(f"the crowd's broker did not start; see {self.log}")

    def stop(self):
        if self.pid is not None:
            end_all([self.pid])
            self.pid = None

    def log_size(self):
        return os.path.getsize(self.log) if os.path.exists(self.log) else 0


class SubscribeTail:
    """The broker's subscription lines from a point of its log on: who subscribed again, and when it showed."""
    LINE = re.compile(r"^\d+: (crowd-[zr]-\d+) \d+ \S+$")

    def __init__(self, path, since):
        self.file = open(path, "rb")
        self.file.seek(since)
        self.partial = b""

    def close(self):
        self.file.close()

    def wait(self, ids, limit):
        """Wall-clock times of each id's first subscription from here on, until all are in or `limit` s pass."""
        seen = {}
        wanted = set(ids)
        deadline = time.monotonic() + limit
        while len(seen) < len(wanted) and time.monotonic() < deadline:
            data = self.file.read()
            now = time.time()
            if data:
                lines = (self.partial + data).split(b"\n")
                self.partial = lines.pop()
                for line in lines:
                    match = self.LINE.match(line.decode(errors="replace"))
                    if match and match.group(1) in wanted and match.group(1) not in seen:
                        seen[match.group(1)] = now
            else:
                time.sleep(0.003)
        return seen


class SynCapture:
    """tcpdump's record of every SYN to the crowd's two addresses; attempts() reads it back as each address's
    connection attempts, a SYN the kernel sent again for the same connection counted once."""

    def __init__(self, s, tcpdump):
        self.path = os.path.join(s.work, "crowd-syn.pcap")
        self.err = os.path.join(s.work, "crowd-tcpdump.err")
        wanted = (f"tcp dst port {PORT} and (dst host {CROWD_Z_ADDRESS} or dst host {CROWD_REF_ADDRESS}) "
                  "and tcp[tcpflags] & (tcp-syn|tcp-ack) == tcp-syn")
        # To standard output, a file opened here: tcpdump's dropped privileges need not reach the directory.
        self.pid = spawn(orphan_proof([tcpdump, "-i", "lo", "-n", "-U", "-s", "96", "-B", "32768", "-w", "-",
                                       wanted]), s.env, stdout=self.path, stderr=self.err)
        deadline = time.monotonic() + 10
        while "listening on" not in self.errors():
            if time.monotonic() > deadline or os.waitpid(self.pid, os.WNOHANG)[0] == self.pid:
                self.pid = None
                raise BenchError(f"tcpdump did not start: {self.errors().strip()}")
            time.sleep(0.01)
        self.dropped = 0

    def errors(self):
        with open(self.err) as f:
            return f.read()

    def stop(self):
        if self.pid is None:
            return
        end_all([self.pid])
        self.pid = None
        dropped = re.search(r"(\d+) packets? dropped by kernel", self.errors())
        self.dropped = int(dropped.group(1)) if dropped else 0

    def attempts(self):
        """{address: sorted wall-clock times of its attempts}, and how many SYNs were the kernel's resends."""
        with open(self.path, "rb") as f:
            data = f.read()
        if len(data) < 24:
            raise BenchError("tcpdump wrote no capture")
        order = "<" if data[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
        nano = data[:4] in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d")
        times = {CROWD_Z_ADDRESS: [], CROWD_REF_ADDRESS: []}
        seen = set()
        resent = 0
        at = 24
        while at + 16 <= len(data):
            sec, frac, caplen, _ = struct.unpack(order + "IIII", data[at:at + 16])
            packet = data[at + 16:at + 16 + caplen]
            at += 16 + caplen
            ip = packet[14:]  # lo has an Ethernet header of zeros
            if packet[12:14] != b"\x08\x00" or len(ip) < 20:
                continue
            tcp = ip[(ip[0] & 0x0F) * 4:]
            key = (ip[12:16], tcp[0:2], tcp[4:8], ip[16:20])  # source, source port, initial sequence, target
            if key in seen:
                resent += 1
                continue
            seen.add(key)
            address = socket.inet_ntoa(ip[16:20])
            if address in times:
                times[address].append(sec + frac / (1e9 if nano else 1e6))
        return {address: sorted(t) for address, t in times.items()}, resent


def percentile(values, fraction, total):
    """The nearest-rank percentile of `total` results of which `values` came in; the missing ones count as
    never, so more than the rest missing gives infinity."""
    rank = max(1, math.ceil(fraction * total))
    ordered = sorted(values)
    return ordered[rank - 1] if rank <= len(ordered) else float("inf")


def busiest_half_second(times):
    """The most of `times` (sorted) inside any half-second."""
    best, first = 0, 0
    for last, t in enumerate(times):
        while times[first] <= t - HALF_SECOND:
            first += 1
        best = max(best, last - first + 1)
    return best


def between(times, start, end):
    return [t for t in times if start <= t <= end]


def crowd_fit(size):
    """The crowd size this machine bears, each side's: descriptors for the broker, processes and memory for
    the clients; raises the open-file limit to what the broker needs. Returns (size, why smaller or "")."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    fit, why = size, []
    if hard != resource.RLIM_INFINITY and hard < 2 * fit + 256:
        fit = (hard - 256) // 2
        why.append(f"open-file limit {hard}")
    wanted = 2 * fit + 1024
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard) if hard != resource.RLIM_INFINITY
                                                    else wanted, hard))
    procs = resource.getrlimit(resource.RLIMIT_NPROC)[0]
    if procs != resource.RLIM_INFINITY and procs < 2 * fit + 512:
        fit = (procs - 512) // 2
        why.append(f"process limit {procs}")
    with open("/proc/meminfo") as f:
        available = next(int(line.split()[1]) for line in f if line.startswith("MemAvailable:"))
    per_pair_kib = 16 * 1024  # both clients' resident memory (about 6 MiB) with room to spare, and the broker's
    if available < fit * per_pair_kib:
        fit = available // per_pair_kib
        why.append(f"{available // 1024} MiB available")
    if fit < 1:
        raise BenchError("this machine bears no crowd: " + ", ".join(why))
    return min(fit, size), ", ".join(why)


class Crowd:
    """N zarvoctl sub --reconnect and N mosquitto_sub, each with its own client id, on one topic per side."""

    def __init__(self, s, size):
        self.pids = []
        self.ids = {"z": [f"crowd-z-{i}" for i in range(size)], "ref": [f"crowd-r-{i}" for i in range(size)]}
        for client_id in self.ids["z"]:
            self.pids.append(spawn(orphan_proof(s.zarvoctl("sub", "--user", USER, "--topic", "crowd-z",
                                                           "--client-id", client_id, "--reconnect")), s.env))
        for client_id in self.ids["ref"]:
            self.pids.append(spawn(orphan_proof([s.tools["mosquitto_sub"], "-h", CROWD_REF_ADDRESS, "-p", str(PORT),
                                                 "-u", USER, "-P", TOKEN, "-V", "mqttv311", "-i", client_id,
                                                 "-q", "1", "-t", f"sandbox/{USER}/crowd-ref"]), s.env))

    def all_ids(self):
        return self.ids["z"] + self.ids["ref"]

    def check_alive(self):
        gone = [pid for pid in self.pids if os.waitpid(pid, os.WNOHANG)[0] == pid]
        if gone:
            self.pids = [pid for pid in self.pids if pid not in gone]
            raise BenchError(f"{len(gone)} of the crowd's subscribers exited")

    def end(self):
        end_all(self.pids)
        self.pids = []


def crowd_restart(broker, crowd, down):
    """Stops the broker, keeps it down `down` s, starts it again and waits for the crowd to subscribe again.
    Returns the wall-clock times of the stop, of its exit, of its answering again and of the last return, and
    each side's return times after it answered."""
    stopped = time.time()
    broker.stop()
    gone = time.time()
    time.sleep(down)
    tail = SubscribeTail(broker.log, broker.log_size())
    try:
        up = broker.start()
        seen = tail.wait(crowd.all_ids(), CROWD_RETURN_LIMIT)
    finally:
        tail.close()
    end = max(seen.values()) if len(seen) == len(crowd.all_ids()) else time.time()
    back = {side: [seen[i] - up for i in ids if i in seen] for side, ids in crowd.ids.items()}
    return {"stopped": stopped, "gone": gone, "up": up, "end": end, "back": back}


def fmt_count(value):
    return f"{value:.0f}"


def crowd_outages(quick):
    """(seconds, rounds) per outage. Each restart comes a drawn part of a second past the whole seconds, one
    stratum of [0, 1) per round: mosquitto_sub's crowd, dropped at one instant, tries again on the second all
    together, and an outage of whole seconds would always catch it just before or just after its try."""
    return [(3.0, 1 if quick else 3), (10.0, 1 if quick else 3), (60.0 if quick else 300.0, 1)]


def crowd_rows(name, size, quick, by_side, episodes, long_down, counted):
    """The table's rows from each outage's restarts: return times pooled over its rounds, the busiest
    half-second of any of them, and the attempts while down for the long one; `counted` says how attempts
    were counted."""
    ref = "mosquitto_sub (its own reconnect)"
    rows = []
    for down, rounds in episodes.items():
        workload = f"{name}, broker down {down:.0f} s" + (" (--quick)" if down == long_down and quick else "")
        total = size * len(rounds)
        back = {side: [t for e in rounds for t in e["back"][side]] for side in by_side}
        missing = {side: total - len(back[side]) for side in by_side}
        shape = (f"{len(rounds)} restarts, each" if len(rounds) > 1 else "1 restart,") + \
            f" down {down:.0f} s and a drawn part of a second"
        missed = [f"{'zarvoctl' if side == 'z' else 'mosquitto_sub'}: {n} of {total} not back within "
                  f"{CROWD_RETURN_LIMIT:.0f} s" for side, n in missing.items() if n]
        p90 = {side: percentile(back[side], 0.9, total) for side in by_side}
        median = {side: percentile(back[side], 0.5, total) for side in by_side}
        if down != long_down:
            peak = {side: max(busiest_half_second(between(t, e["stopped"], e["end"])) for e in rounds)
                    for side, t in by_side.items()}
            rows += [compare(workload, ref, "broker up to subscribed again, p90", p90["z"], p90["ref"], "<= 1.20",
                             fmt=fmt_s, note="; ".join([shape + ", returns pooled"] + missed)),
                     compare(workload, ref, "broker up to subscribed again, median", median["z"], median["ref"],
                             "report", fmt=fmt_s),
                     compare(workload, ref, "most connection attempts in any 0.5 s", peak["z"], peak["ref"],
                             "<= 0.50", fmt=fmt_count,
                             note="from the broker's stop to the crowd's return, in any of the restarts")]
        else:
            e = rounds[0]
            during = {side: len(between(t, e["gone"], e["up"])) for side, t in by_side.items()}
            outage = (f"{e['up'] - e['gone']:.1f} s down" + (", in place of 300 s (--quick)" if quick else "") +
                      "; " + counted)
            rows += [compare(workload, ref, "connection attempts while down", during["z"], during["ref"],
                             "<= 0.20", fmt=fmt_count, note=outage),
                     compare(workload, ref, "broker up to subscribed again, p90", p90["z"], p90["ref"], "report",
                             fmt=fmt_s, note="; ".join(missed))]
    return rows


def bench_crowd(s, quick, size):
    tcpdump = shutil.which("tcpdump", path=s.env["PATH"])
    if not tcpdump:
        raise BenchError("the crowd workload needs tcpdump (bench/run.sh installs it)")
    asked = size or (CROWD_QUICK_SIZE if quick else CROWD_SIZE)
    size, smaller = crowd_fit(asked)
    outages = crowd_outages(quick)
    long_down = outages[-1][0]
    name = f"sub --reconnect crowd {size}+{size}"
    if smaller:
        print(f"crowd: {size} per side in place of {asked}: {smaller}", file=sys.stderr, flush=True)

    broker = CrowdBroker(s.work, s.env)
    capture = crowd = None
    episodes = {down: [] for down, _ in outages}

    def on_term(signum, frame):
        raise BenchError("stopped by SIGTERM")
    # A SIGTERM to the bench ends the crowd as an error would.
    previous_term = signal.signal(signal.SIGTERM, on_term)
    write_hosts(s.work, s.host, CROWD_Z_ADDRESS)
    try:
        began = time.monotonic()
        capture = SynCapture(s, tcpdump)
        broker.start()
        tail = SubscribeTail(broker.log, 0)
        try:
            crowd = Crowd(s, size)
            seen = tail.wait(crowd.all_ids(), CROWD_RETURN_LIMIT)
        finally:
            tail.close()
        if len(seen) < 2 * size:
            raise BenchError(f"only {len(seen)} of the crowd's {2 * size} subscribers subscribed")
        print(f"crowd: {2 * size} subscribed in {time.monotonic() - began:.1f} s", file=sys.stderr, flush=True)
        for down, rounds in outages:
            for stratum in range(rounds):
                time.sleep(CROWD_SETTLE)
                crowd.check_alive()
                phase = (stratum + random.random()) / rounds
                e = crowd_restart(broker, crowd, down + phase)
                episodes[down].append(e)
                print(f"crowd: down {e['up'] - e['gone']:.2f} s, back {sum(map(len, e['back'].values()))} of "
                      f"{2 * size} within {e['end'] - e['up']:.1f} s", file=sys.stderr, flush=True)
        crowd.check_alive()
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)  # the clean-up is bounded: let it finish
        if crowd:
            crowd.end()
        if capture:
            capture.stop()
        broker.stop()
        write_hosts(s.work, s.host, "127.0.0.1")
        signal.signal(signal.SIGTERM, previous_term)

    attempts, resent = capture.attempts()
    by_side = {"z": attempts[CROWD_Z_ADDRESS], "ref": attempts[CROWD_REF_ADDRESS]}
    counted = f"SYNs: tcpdump dropped {capture.dropped}, {resent} more were the kernel's resends (counted once)"
    return crowd_rows(name, size, quick, by_side, episodes, long_down, counted)


def bench_mqtt5_subscribe(s, broker, quick):
    """The subscriber flood at MQTT 5, beside the same at 3.1.1 and mosquitto_sub at 5."""
    count = 20000 if quick else 100000
    name = f"sub -n {count}, QoS 1, 64 B, MQTT 5"
    reference = f"mosquitto_sub -V mqttv5 -q 1 -C {count}"
    rounds = 2 if quick else 5
    inputs = flood_inputs(s, "flood", count)
    runs = interleaved({side: (lambda side=side: flood_once(s, broker, side, count, inputs))
                        for side in ("z5", "z", "ref5")}, rounds, warmup=1)
    elapsed, cpu, rss, _ = ({k: statistics.median(r[i] for r in v) for k, v in runs.items()} for i in range(4))
    rate = {k: count / v for k, v in elapsed.items()}
    return [
        compare(name, "zarvoctl sub at 3.1.1", "subscriber CPU", cpu["z5"], cpu["z"], "<= 1.10", fmt=fmt_s),
        compare(name, reference, "subscriber CPU", cpu["z5"], cpu["ref5"], "<= 0.20", fmt=fmt_s),
        compare(name, reference, "messages/s", rate["z5"], rate["ref5"], ">= 1.00", fmt=lambda v: f"{v:.0f}"),
        compare(name, reference, "peak RSS", rss["z5"], rss["ref5"], "<= 1.00", fmt=lambda v: f"{v / 1024:.1f} MiB"),
    ]


# ---------------------------------------------------------------- main


WORKLOADS = ["startup", "publish", "stored-publish", "tls", "ws", "subscribe", "tls-subscribe", "ws-subscribe", "logs", "loop",
             "tls-loop", "stdin-lines", "sub-json", "sub-format", "paced", "reconnect", "mqtt5",
             "mqtt5-subscribe"]
# Run only when named: a thousand subscribers and a five-minute outage are no part of every run.
NAMED_ONLY = ["crowd"]


def check_isolated():
    if os.environ.get("ZARVO_BENCH_NAMESPACE") != "1":
        raise BenchError("run bench/run.sh, which starts this inside its own network namespace")
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True, check=True).stdout
    others = [line.split(":")[1].strip() for line in links.splitlines() if line.split(":")[1].strip() != "lo"]
    if others:
        raise BenchError("refusing to run with network interfaces other than loopback: " + ", ".join(others))


def write_hosts(work, host, address):
    # Rewritten in place: the file stays the one mounted over /etc/hosts.
    with open(os.path.join(work, "hosts"), "w") as f:
        f.write(f"127.0.0.1 localhost\n{address} {host}\n")


def isolate_names(host, work):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    write_hosts(work, host, "127.0.0.1")
    subprocess.run(["mount", "--bind", os.path.join(work, "hosts"), "/etc/hosts"], check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--quick", action="store_true", help="few rounds and a smaller flood: a smoke check")
    parser.add_argument("--only", default=",".join(WORKLOADS),
                        help="comma-separated: " + ", ".join(WORKLOADS + NAMED_ONLY) + " (crowd only when named)")
    parser.add_argument("--crowd", type=int, metavar="N",
                        help=f"subscribers per side in the crowd workload ({CROWD_SIZE}, {CROWD_QUICK_SIZE} "
                             "with --quick)")
    args = parser.parse_args()
    chosen = args.only.split(",")
    unknown = [w for w in chosen if w not in WORKLOADS + NAMED_ONLY]
    if args.crowd is not None and args.crowd < 1:
        parser.error("--crowd takes a positive number of subscribers")
    if unknown:
        parser.error("unknown workload: " + ", ".join(unknown))

    check_isolated()
    random.seed()
    began = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="zarvo-bench-") as work:
        isolate_names(args.host, work)
        s = Setup(args, work)
        tls = None
        if {"tls", "tls-subscribe", "tls-loop"} & set(chosen):
            s.ca, *tls = make_certificates(work, args.host)
        broker = Broker(work, s.env, tls)
        ws_chosen = bool({"ws", "ws-subscribe"} & set(chosen))
        relay = WsRelay(s.env) if ws_chosen else None
        aedes = AedesBroker(work, s.env) if ws_chosen and aedes_available() else None
        try:
            made, why = s.make_profile()
            if not made:
                raise BenchError(f"zarvoctl sandbox profile init failed: {why}")
            run = {"startup": lambda: bench_startup(s, args.quick),
                   "publish": lambda: bench_publish(s, args.quick),
                   "stored-publish": lambda: bench_stored_publish(s, args.quick),
                   "tls": lambda: bench_tls_publish(s, args.quick),
                   "ws": lambda: bench_ws_publish(s, args.quick, aedes),
                   "ws-subscribe": lambda: bench_ws_subscribe(s, broker, args.quick, aedes),
                   "subscribe": lambda: bench_subscribe(s, broker, args.quick),
                   "tls-subscribe": lambda: bench_tls_subscribe(s, broker, args.quick),
                   "logs": lambda: bench_logs(s, args.quick),
                   "loop": lambda: bench_loop(s, args.quick),
                   "tls-loop": lambda: bench_tls_loop(s, args.quick),
                   "stdin-lines": lambda: bench_stdin_lines(s, broker, args.quick),
                   "sub-json": lambda: bench_sub_json(s, broker, args.quick),
                   "sub-format": lambda: bench_sub_format(s, broker, args.quick),
                   "paced": lambda: bench_paced(s, broker, args.quick),
                   "reconnect": lambda: bench_reconnect(s, broker, args.quick),
                   "mqtt5": lambda: bench_mqtt5_publish(s, args.quick),
                   "mqtt5-subscribe": lambda: bench_mqtt5_subscribe(s, broker, args.quick),
                   "crowd": lambda: bench_crowd(s, args.quick, args.crowd)}
            rows = []
            for workload in WORKLOADS + NAMED_ONLY:
                if workload in chosen:
                    print(f"== {workload}", file=sys.stderr, flush=True)
                    rows += run[workload]()
        finally:
            if relay:
                relay.stop()
            if aedes:
                aedes.stop()
            broker.stop()
    mode = "quick" if args.quick else "full"
    print(f"\n{mode} run, {time.strftime('%Y-%m-%d')}, {os.cpu_count()} cores, locale {s.locale}, "
          f"{time.monotonic() - began:.0f} s; ratio = zarvoctl / reference, medians of interleaved runs\n")
    print_table(rows)
    missed = [row for row in rows if row.cells[7] == "NO"]
    if missed:
        print(f"\n{len(missed)} goal(s) missed")


if __name__ == "__main__":
    try:
        main()
    except BenchError as error:
        print(f"bench: {error}", file=sys.stderr)
        sys.exit(1)
