#!/usr/bin/env python3
"""Soak harness: the agent with checks of every kind, under faults on a seeded
schedule, against the real nsca-ng, sampled every 10 s; a verdict per check
from sequence numbers at the end. bench/soak.sh is the entry point; see
bench/README.md for what is checked and how lost and repeated are defined.

`soak.py proxy LISTEN_PORT UPSTREAM_PORT` is the stalling peer: a TCP proxy
on 127.0.0.1 that forwards to nsca-ng (or Icinga 2's API) and, on SIGUSR1,
freezes every session (and holds every new one) or, on SIGUSR2, keeps
forwarding what the agent sends but holds the server's replies; SIGHUP thaws
by closing every frozen session. SIGRTMIN closes its gate (every session is cut
and every new one closed at once, as a server that is down refuses it) and
SIGRTMIN+1 opens it again: with --icinga2 the gate closes before a stop of
the core and stays closed until the reader of the core's event stream is
subscribed again.

`soak.py events ...` (with --icinga2) is that reader: see events_main.
"""
import argparse
import asyncio
import base64
import http.client
import json
import os
import random
import re
import signal
import socket
import sqlite3
import ssl
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import icinga2_core  # noqa: E402  bench/icinga2_core.py, shared with api_burst.sh

TICK = os.sysconf("SC_CLK_TCK")
SAMPLE_EVERY = 10.0
RESTART_AFTER = 10.0  # as the unit's RestartSec
SESSION_BOUND = 45.0  # the agent's connect (10 s) and reply (30 s) limits, and some slack


# ---------------------------------------------------------------- the stalling peer

GATE_CLOSE, GATE_OPEN = signal.SIGRTMIN, signal.SIGRTMIN + 1


def proxy_main(listen_port, upstream_port):
    state = {"mode": None, "thaw": asyncio.Event(), "gate": True}
    frozen_all = set()
    live = []  # every session's writers

    async def pump(reader, writer, conn, direction):
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                mode = state["mode"]
                if mode == "all" or (mode == "replies" and direction == "down"):
                    conn["frozen"] = True
                    await state["thaw"].wait()
                    break
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            for w in conn["writers"]:
                w.close()

    async def handle(creader, cwriter):
        conn = {"frozen": False, "writers": [cwriter]}
        if not state["gate"]:
            cwriter.close()
            return
        live.append(conn["writers"])
        try:
            if state["mode"] == "all":
                frozen_all.add(cwriter)
                await state["thaw"].wait()
                cwriter.close()
                return
            try:
                sreader, swriter = await asyncio.open_connection("127.0.0.1", upstream_port)
            except OSError:
                cwriter.close()
                return
            conn["writers"].append(swriter)
            await asyncio.gather(pump(creader, swriter, conn, "up"), pump(sreader, cwriter, conn, "down"))
        finally:
            live.remove(conn["writers"])

    def close_gate():
        # Every session is cut as well: nothing reaches the server any more.
        state["gate"] = False
        for writers in list(live):
            for w in writers:
                w.close()

    def freeze(mode):
        state["mode"] = mode
        state["thaw"] = asyncio.Event()

    def thaw():
        state["mode"] = None
        state["thaw"].set()
        frozen_all.clear()

    async def run():
        loop = asyncio.get_running_loop()
        loop.add_signal_handler(signal.SIGUSR1, freeze, "all")
        loop.add_signal_handler(signal.SIGUSR2, freeze, "replies")
        loop.add_signal_handler(signal.SIGHUP, thaw)
        loop.add_signal_handler(GATE_CLOSE, close_gate)
        loop.add_signal_handler(GATE_OPEN, state.__setitem__, "gate", True)
        stop = asyncio.Event()
        loop.add_signal_handler(signal.SIGTERM, stop.set)
        server = await asyncio.start_server(handle, "127.0.0.1", listen_port, reuse_address=True)
        async with server:
            await stop.wait()

    asyncio.run(run())


# ---------------------------------------------------------------- Icinga 2

ICINGA_NODE = "soak-master"
ICINGA_TEMPLATE = "soak-passive"


class CoreConnection(http.client.HTTPSConnection):
    """The core's API on 127.0.0.1, its certificate checked for the node's
    name."""

    def __init__(self, port, ca, timeout=10):
        super().__init__(ICINGA_NODE, port, context=ssl.create_default_context(cafile=ca), timeout=timeout)

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), self.timeout)
        self.sock = self._context.wrap_socket(sock, server_hostname=self.host)
        self.tls = self.sock  # a streamed answer takes the socket over from the connection


def basic_auth(user, password_file):
    with open(password_file) as f:
        return "Basic " + base64.b64encode(("%s:%s" % (user, f.read().strip())).encode()).decode()


def command_line(ts, host, service, state, output):
    """A result as nsca-ng writes it into the core's command file, the form
    the verdict reads (a line break of the output escaped)."""
    out = output.replace("\\", "\\\\").replace("\n", "\\n")
    if service is None:
        return "[%d] PROCESS_HOST_CHECK_RESULT;%s;%d;%s\n" % (ts, host, state, out)
    return "[%d] PROCESS_SERVICE_CHECK_RESULT;%s;%s;%d;%s\n" % (ts, host, service, state, out)


def events_main(port, ca, user, password_file, out_path, marks_path, source):
    """Reads the core's event stream (CheckResult) and appends every result
    whose check_source is the agent's to out_path, with the core's time stamp;
    reconnects at once when the stream ends (the core stopped), and appends a
    line to marks_path each time the core has taken the subscription (the
    answer's head comes after the core registered the queue), so the harness
    knows from when on nothing the core processes can pass it by."""
    auth = basic_auth(user, password_file)
    n = 0
    with open(out_path, "ab", buffering=0) as out:
        while True:
            conn = CoreConnection(port, ca)
            try:
                conn.request("POST", "/v1/events?queue=soak&types=CheckResult",
                             headers={"Authorization": auth, "Accept": "application/json"})
                r = conn.getresponse()
                if r.status != 200:
                    raise OSError("answer %d" % r.status)
                conn.tls.settimeout(None)
                n += 1
                with open(marks_path, "a") as m:
                    m.write("%d %.3f\n" % (n, time.time()))
                buf = b""
                while True:
                    data = r.read1(65536)
                    if not data:
                        break
                    buf += data
                    *lines, buf = buf.split(b"\n")
                    text = []
                    for line in lines:
                        try:
                            e = json.loads(line)
                        except ValueError:
                            continue
                        cr = e.get("check_result") or {}
                        if cr.get("check_source") != source:
                            continue
                        text.append(command_line(int(e.get("timestamp") or time.time()), e.get("host", ""),
                                                 e.get("service"), int(cr.get("exit_status", 0)),
                                                 cr.get("output") or ""))
                    if text:
                        out.write("".join(text).encode())
            except (OSError, http.client.HTTPException, ssl.SSLError):
                pass
            finally:
                conn.close()
            time.sleep(0.1)


# ---------------------------------------------------------------- checks

KINDS = [  # kind, share of the checks
    ("quick", 0.62), ("host", 0.08), ("slow", 0.05), ("hang", 0.03), ("big", 0.05),
    ("bg", 0.03), ("missing", 0.01), ("noexec", 0.015), ("noexec_any", 0.015), ("disabled", 0.03),
    ("quick_proxy", 0.07),
]
SEQ_KINDS = {"quick", "host", "slow", "big", "bg", "quick_proxy"}
# The longest a run of each kind takes before its report starts, in seconds.
RUN_MAX = {"quick": 1, "host": 1, "quick_proxy": 1, "slow": 21, "big": 1, "bg": 4, "hang": 11}


class Defs:
    """The check definitions in ConfDir, as the harness changes them."""

    def __init__(self, rnd, n, work, exe, proxy_port, psk):
        self.rnd, self.work, self.exe, self.proxy_port, self.psk = rnd, work, exe, proxy_port, psk
        self.confdir = os.path.join(work, "checks")
        self.stage = os.path.join(work, "stage")
        os.makedirs(self.confdir, mode=0o700)
        os.makedirs(self.stage, mode=0o700)
        self.checks = {}  # name -> check
        self.kind_of = {}  # every name ever defined -> kind (a name keeps its kind)
        self.next_id = 0
        for _ in range(n):
            self.add(write=False)
        for name in self.checks:
            self.write(name)

    def pick_kind(self):
        r, acc = self.rnd.random(), 0.0
        for k, share in KINDS:
            acc += share
            if r < acc:
                return k
        return "quick"

    def new_check(self, kind):
        rnd = self.rnd
        check = {"kind": kind, "fmt": rnd.choice(["json", "json", "yaml", "xml"]),
                "delay_ms": int(1000 * (1 + 59 * rnd.random())), "arg": 0}
        if kind in ("quick", "quick_proxy", "host"):
            check["arg"] = rnd.choice([0, 0, 0, 1, 2])
        elif kind == "slow":
            check["arg"] = rnd.randint(2, 20)
        elif kind == "hang":
            check["arg"] = rnd.choice([0, 1])
            check["timeout"] = rnd.randint(2, 6)
        elif kind == "big":
            check["arg"] = rnd.randint(2500, 9000)
        elif kind == "bg":
            check["arg"] = rnd.randint(3, 8)
        return check

    def add(self, write=True):
        self.next_id += 1
        name = "c%05d" % self.next_id
        kind = self.pick_kind()
        self.checks[name] = self.new_check(kind)
        self.kind_of[name] = kind
        if write:
            self.write(name)
        return name

    def change(self, name):
        old = self.checks[name]
        check = self.new_check(old["kind"])
        self.unlink(name)
        self.checks[name] = check
        self.write(name)

    def remove(self, name):
        self.unlink(name)
        del self.checks[name]

    def unlink(self, name):
        try:
            os.unlink(os.path.join(self.confdir, "%s.%s" % (name, self.checks[name]["fmt"])))
        except FileNotFoundError:
            pass

    def mutate(self, log):
        """Adds, changes and removes a few definitions (about 1% each)."""
        k = max(1, len(self.checks) // 100)
        names = sorted(self.checks)
        changed = self.rnd.sample(names, min(k, len(names)))
        for name in changed:
            self.change(name)
        removed = self.rnd.sample([x for x in names if x not in changed], min(k, len(names) - len(changed)))
        for name in removed:
            self.remove(name)
        added = [self.add() for _ in range(k)]
        log("definitions: changed %d, removed %d, added %d (now %d)" % (len(changed), len(removed), len(added),
                                                                         len(self.checks)))

    def fields(self, name):
        s = self.checks[name]
        kind = s["kind"]
        exe = self.exe
        args = []
        if kind == "missing":  # refused at every load
            exe = os.path.join(self.work, "no-such-program")
        elif kind in ("noexec", "noexec_any"):  # loads, but cannot start
            exe = os.path.join(self.work, "not-executable")
        ck = {"quick_proxy": "quick", "host": "quick", "disabled": "quick", "missing": "quick", "noexec": "quick",
              "noexec_any": "quick"}.get(kind, kind)
        args = [ck, self.work, name, str(s["arg"])]
        return {
            "name": name, "type": "host" if kind == "host" else "service", "exe": exe, "args": args,
            "delay": "%dms" % s["delay_ms"], "disabled": kind == "disabled",
            "timeout": "%ds" % s["timeout"] if "timeout" in s else None,
            "codes": [-1] if kind == "noexec_any" else None,
            "proxy": kind == "quick_proxy",
        }

    def write(self, name):
        f = self.fields(name)
        fmt = self.checks[name]["fmt"]
        env = [("SOAK_TAG", self.work)]
        if fmt == "json":
            d = {"name": f["name"], "type": f["type"], "exe": f["exe"], "delay": f["delay"],
                 "args": [{"type": "positional", "value": a, "no_val_quotes": True} for a in f["args"]],
                 "env": [{"key": k, "val": v} for k, v in env]}
            if f["disabled"]:
                d["disabled"] = True
            if f["timeout"]:
                d["timeout"] = f["timeout"]
            if f["codes"]:
                d["return_codes_ok"] = f["codes"]
            if f["proxy"]:
                d["nsca"] = {"server": "127.0.0.1", "port": self.proxy_port}
            text = json.dumps(d) + "\n"
        elif fmt == "yaml":
            lines = ["Check Name: %s" % f["name"], "Check Type: %s" % f["type"], "Executable: %s" % f["exe"],
                     "Run Delay Period: %s" % f["delay"], "Arguments:"]
            for a in f["args"]:
                lines += ["  - type: positional", "    value: \"%s\"" % a, "    no_val_quotes: true"]
            lines.append("Runtime Environment:")
            for k, v in env:
                lines += ["  - key: %s" % k, "    val: \"%s\"" % v]
            if f["disabled"]:
                lines.append("Disabled: true")
            if f["timeout"]:
                lines.append("Run Timeout: %s" % f["timeout"])
            if f["codes"]:
                lines += ["Acceptable Return Codes:"] + ["  - %d" % c for c in f["codes"]]
            if f["proxy"]:
                lines += ["NSCA-NG Configuration:", "  Server: \"127.0.0.1\"", "  Port: %d" % self.proxy_port]
            text = "\n".join(lines) + "\n"
        else:
            attrs = 'name="%s" type="%s" exe="%s" delay="%s"' % (f["name"], f["type"], f["exe"], f["delay"])
            if f["disabled"]:
                attrs += ' disabled="true"'
            if f["timeout"]:
                attrs += ' timeout="%s"' % f["timeout"]
            body = ["<arguments>"] + ['<arg type="positional" noValQuotes="true">%s</arg>' % a for a in f["args"]]
            body += ["</arguments>", "<env>"] + ['<kv key="%s">%s</kv>' % kv for kv in env] + ["</env>"]
            if f["codes"]:
                body += ["<returnCodes>"] + ["<return>%d</return>" % c for c in f["codes"]] + ["</returnCodes>"]
            if f["proxy"]:
                body.append('<nsca server="127.0.0.1" port="%d"/>' % self.proxy_port)
            text = '<?xml version="1.0" encoding="UTF-8"?>\n<check %s>\n%s\n</check>\n' % (attrs, "\n".join(body))
        tmp = os.path.join(self.stage, name)
        with open(tmp, "w") as fh:
            fh.write(text)
        os.chmod(tmp, 0o600)
        os.rename(tmp, os.path.join(self.confdir, "%s.%s" % (name, fmt)))


# ---------------------------------------------------------------- schedule

def schedule(rnd, total):
    """The faults, as (time, action, argument), in time order. Faults fall in
    [20 s, total - quiet]; the quiet tail lets the spool drain before the stop.
    The first fault of each kind comes in the first half of that window, so a
    short run has one of each too."""
    quiet = min(150.0, total * 0.25)
    end = total - quiet
    half = max(10.0, (end - 20) / 2)
    ev = []

    def gap(t, lo, hi):
        return t + (rnd.uniform(0, min(hi, half)) if t == 20.0 else rnd.uniform(lo, hi))

    t = 20.0
    while True:  # reloads: most a few seconds apart, some minutes
        t += rnd.uniform(3, 30) if rnd.random() < 0.7 else rnd.uniform(30, 180)
        if t >= end:
            break
        ev.append((t, "hup", rnd.random() < 0.6))
    t = 20.0
    while True:  # bursts of SIGHUPs, definitions changed between some of them
        t = gap(t, 60, 240)
        if t >= end:
            break
        u = t
        for i in range(rnd.randint(3, 12)):
            ev.append((u, "hup", rnd.random() < 0.3))
            u += rnd.uniform(0.05, 0.3)
    t = 20.0
    while True:  # the server away for 10 s to 2 min
        t = gap(t, 60, 300)
        d = rnd.uniform(10, 120)
        if t + d >= end:
            break
        ev.append((t, "server_stop", d))
        ev.append((t + d, "server_start", None))
        t += d
    t = 20.0
    while True:  # the stalling peer
        t = gap(t, 60, 240)
        d = rnd.uniform(10, 90)
        if t + d >= end:
            break
        ev.append((t, "stall", rnd.choice(["all", "replies"])))
        ev.append((t + d, "thaw", None))
        t += d
    t = 20.0
    while True:  # SIGKILL; the restart follows as systemd's would
        t = gap(t, 120, 400)
        if t >= end:
            break
        ev.append((t, "sigkill", None))
    ev.sort(key=lambda e: e[0])
    return ev


# ---------------------------------------------------------------- processes

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def proc_stat(pid):
    with open("/proc/%d/stat" % pid) as f:
        s = f.read()
    rest = s[s.rindex(")") + 2:].split()
    return rest  # rest[0] state, rest[1] ppid, rest[11] utime, rest[12] stime


def status_field(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def fd_kinds(pid):
    """The agent's descriptors: all of them, and those its runs hold (a
    pidfd and two pipe ends per run in flight, and the signal pipe)."""
    total = pidfds = pipes = 0
    d = "/proc/%d/fd" % pid
    for n in os.listdir(d):
        try:
            link = os.readlink(os.path.join(d, n))
        except OSError:
            continue
        total += 1
        if link == "anon_inode:[pidfd]":
            pidfds += 1
        elif link.startswith("pipe:"):
            pipes += 1
    return total, pidfds, pipes


def children_of(pid):
    kids = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            st = proc_stat(int(d))
        except (OSError, ValueError):
            continue
        if int(st[1]) == pid:
            kids.append((int(d), st[0]))
    return kids


def tagged(tag):
    """Every process whose environment carries this run's tag: the agent and
    the checks this harness made, wherever they ended up."""
    mark = ("SOAK_TAG=" + tag).encode()
    found = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % d, "rb") as f:
                if mark in f.read().split(b"\0"):
                    found.append(int(d))
        except OSError:
            pass
    return found


class Soak:
    def __init__(self, a):
        self.a = a
        self.work = a.work
        self.out = a.out
        self.rnd = random.Random(a.seed)
        self.t0 = time.monotonic()
        self.wall0 = time.time()
        self.events_fh = open(os.path.join(self.out, "events.log"), "w")
        self.srv = self.proxy = self.reader = self.agent = None
        self.agent_pid = None
        self.restart_at = None
        self.deaths = []  # (wall time, how, by the harness)
        self.kill_times = []  # wall times the agent went away without a stop
        self.start_times = []  # wall times an agent was started
        self.server_down = []  # (start, end) seconds since the start
        self.stalls = []
        self.hups = 0
        self.gate_open = True
        self.zombie_pids = set()
        self.zombies_3s = 0

    def now(self):
        return time.monotonic() - self.t0

    def log(self, text):
        line = "%8.1f %s" % (self.now(), text)
        self.events_fh.write(line + "\n")
        self.events_fh.flush()
        if not self.a.quiet:
            print(line, flush=True)

    # -- nsca-ng, the reader of its command file, the stalling peer

    def start_server(self):
        # A port just given up may not be free again at once: a few tries.
        for attempt in range(30):
            with open(os.path.join(self.work, "srv.err"), "ab") as err:
                self.srv = subprocess.Popen(["/usr/sbin/nsca-ng", "-F", "-c", self.srv_cfg, "-b",
                                             "127.0.0.1:%d" % self.port], stdin=subprocess.DEVNULL,
                                            stdout=err, stderr=err, start_new_session=True)
            try:
                self.wait_listening(self.port, self.srv, "nsca-ng (see srv.err)")
                return
            except SystemExit:
                if attempt == 29:
                    raise
                self.stop_proc(self.srv)
                time.sleep(1)

    def wait_listening(self, port, p, what):
        for _ in range(600):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                if p.poll() is not None:
                    break
                time.sleep(0.05)
        raise SystemExit("%s did not start listening on port %d" % (what, port))

    def stop_proc(self, p, sig=signal.SIGTERM, wait=10):
        if p is None or p.poll() is not None:
            return
        p.send_signal(sig)
        try:
            p.wait(wait)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    # -- Icinga 2 in nsca-ng's place (--icinga2)

    def setup_icinga2(self):
        """The core on the run's directory, its API behind the stalling peer
        (the agent's only endpoint), the reader of its event stream, and an
        API user for the agent that may send results and create services and
        hosts. Nothing runs the objects' own checks (no checker), so every
        result on the stream is the agent's."""
        self.icdir = os.path.join(self.work, "icinga2")
        self.agent_pw = os.path.join(self.work, "icinga2-password")
        self.admin_pw = os.path.join(self.work, "icinga2-admin")
        for path in (self.agent_pw, self.admin_pw):
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            os.write(fd, (os.urandom(16).hex() + "\n").encode())
            os.close(fd)
        pw = lambda p: open(p).read().strip()
        objects = ("include <itl>\n"
                   "template Service %s { }\n"
                   "template Host %s { check_command = \"dummy\" }\n"
                   "object Host \"soak\" { check_command = \"dummy\"; enable_active_checks = false }\n"
                   % (icinga2_core.dsl(ICINGA_TEMPLATE), icinga2_core.dsl(ICINGA_TEMPLATE)))
        icinga2_core.setup(self.icdir, ICINGA_NODE, self.port, [
            ("soak", pw(self.agent_pw),
             '[ "actions/process-check-result", "objects/create/service", "objects/create/host" ]'),
            ("admin", pw(self.admin_pw), '[ "*" ]')], objects)
        self.ca = os.path.join(self.icdir, "pki/ca.crt")
        self.received = os.path.join(self.work, "received")
        self.recovered = os.path.join(self.work, "recovered")
        self.marks = os.path.join(self.work, "subscribed")
        open(self.received, "wb").close()
        open(self.recovered, "wb").close()
        open(self.marks, "w").close()
        self.reader = subprocess.Popen([sys.executable, os.path.abspath(__file__), "events", str(self.port), self.ca,
                                        "admin", self.admin_pw, self.received, self.marks, "soak"],
                                       start_new_session=True)
        self.core_stops = []  # (wall time of the SIGTERM, wall time it ended)
        self.from_state = 0
        self.start_core()

    def subscriptions(self):
        with open(self.marks) as f:
            return sum(1 for _ in f)

    def start_core(self):
        """Starts the core and returns once the reader is subscribed to its
        event stream again; the peer's gate is opened by the caller."""
        n0 = self.subscriptions()
        with open(os.path.join(self.work, "core.log"), "ab") as log:
            self.srv = subprocess.Popen(icinga2_core.argv(self.icdir), stdin=subprocess.DEVNULL, stdout=log,
                                        stderr=log, start_new_session=True)
        deadline = time.monotonic() + 180
        while self.subscriptions() <= n0:
            if self.srv.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("icinga2 did not start, or the reader did not subscribe (see %s/core.log)"
                                 % self.work)
            time.sleep(0.05)

    def stop_core(self):
        """SIGTERM to the core (its umbrella, which ends its worker), the
        peer's gate closed first, cutting every session: the core's event
        stream trails what it processed by seconds after a burst (a replay),
        and a stop would cut that tail off, so the stop waits until the
        stream has been quiet for 2 s (at most 30 s)."""
        t = time.time()
        self.proxy.send_signal(GATE_CLOSE)
        size, quiet_since = -1, time.monotonic()
        while time.monotonic() - quiet_since < 2.0 and time.time() - t < 30:
            now = os.path.getsize(self.received)
            if now != size:
                size, quiet_since = now, time.monotonic()
            time.sleep(0.1)
        kids = icinga2_core.workers(self.srv.pid)
        self.stop_proc(self.srv, wait=60)
        # The worker saves the state and may outlive the umbrella a while.
        for k in kids:
            for _ in range(600):
                try:
                    os.kill(k, 0)
                except OSError:
                    break
                time.sleep(0.1)
            else:
                os.kill(k, signal.SIGKILL)
        self.core_stops.append((t, time.time()))
        self.srv = None

    def recover_state(self):
        """Every object's last result as the core kept it over its stop, read
        before the gate opens: a result the core processed and answered just
        before the SIGTERM may never have reached the event stream, and the
        core saved it at its stop. Kept in `recovered`, apart from the
        stream's lines."""
        auth = basic_auth("admin", self.admin_pw)
        lines = []
        for kind in ("services", "hosts"):
            conn = CoreConnection(self.port, self.ca, timeout=60)
            try:
                conn.request("GET", "/v1/objects/%s?attrs=last_check_result" % kind,
                             headers={"Authorization": auth, "Accept": "application/json"})
                r = conn.getresponse()
                body = r.read()
                if r.status != 200:
                    raise OSError("answer %d" % r.status)
                for o in json.loads(body).get("results", []):
                    cr = (o.get("attrs") or {}).get("last_check_result") or {}
                    if cr.get("check_source") != "soak":
                        continue
                    host, _, svc = o["name"].partition("!")
                    lines.append(command_line(int(cr.get("schedule_end") or cr.get("execution_end") or 0), host,
                                              svc if kind == "services" else None, int(cr.get("exit_status", 0)),
                                              cr.get("output") or ""))
            except (OSError, ValueError, http.client.HTTPException, ssl.SSLError) as e:
                self.log("the core's saved results not read (%s): %s" % (kind, e))
            finally:
                conn.close()
        with open(self.recovered, "a") as f:
            f.write("".join(lines))
        return len(lines)

    def setup(self):
        a = self.a
        self.port, self.pport = free_port(), free_port()
        self.psk = os.urandom(24).hex()
        if a.icinga2:
            return self.setup_common()
        self.srv_cfg = os.path.join(self.work, "srv.cfg")
        cmd = os.path.join(self.work, "cmd")
        os.mkfifo(cmd, 0o600)
        with open(self.srv_cfg, "w") as f:
            f.write('command_file = "%s"\ntemp_directory = "%s"\nlog_level = 0\nmax_command_size = %d\n'
                    'authorize "soak" {\n password = "%s"\n hosts = { ".*" }\n services = { ".*" }\n}\n'
                    % (cmd, self.work, a.max_command_size, self.psk))
        # The reader holds the FIFO open for writing too, so it never sees an
        # end of file between nsca-ng's writes.
        fifo = os.open(cmd, os.O_RDWR)
        self.received = os.path.join(self.work, "received")
        with open(self.received, "wb") as outf:
            self.reader = subprocess.Popen(["cat"], stdin=fifo, stdout=outf, start_new_session=True)
        os.close(fifo)
        self.start_server()
        self.setup_common()

    def setup_common(self):
        a = self.a
        self.proxy = subprocess.Popen([sys.executable, os.path.abspath(__file__), "proxy", str(self.pport),
                                       str(self.port)], start_new_session=True)
        self.wait_listening(self.pport, self.proxy, "the stalling peer")
        for name in ("count", "log/Ostrell", "home", "spool-parent"):
            os.makedirs(os.path.join(self.work, name), mode=0o700, exist_ok=True)
        open(os.path.join(self.work, "nolog"), "w").close()
        with open(os.path.join(self.work, "not-executable"), "w") as f:
            f.write("#!/bin/sh\necho never\n")
        os.chmod(os.path.join(self.work, "not-executable"), 0o600)
        self.cgroup = make_cgroup(self.work) if a.cgroups else None
        self.defs = Defs(self.rnd, a.checks, self.work, a.check_exe, self.pport, self.psk)
        self.conf = os.path.join(self.work, "ostrell.conf")
        if a.icinga2:
            self.setup_icinga2()
        with open(self.conf, "w") as f:
            if a.icinga2:
                # Icinga 2 refuses a passive host's state 2: a host check's
                # unreachable goes as down.
                f.write('NscaNgID = "soak"\nConfDir = "%s"\nSplay = true\nControlSocket = "%s/run/control.sock"\n'
                        '[NSCA]\nHostUnreachableAsDown = true\n[Icinga2]\nEndpoints = ["https://127.0.0.1:%d"]\nCA = "%s"\nServerName = "%s"\n'
                        'User = "soak"\nPasswordFile = "%s"\nCreateMissing = true\nTemplate = "%s"\n'
                        '[Spool]\nDir = "%s/spool-parent/spool"\n'
                        % (self.defs.confdir, self.work, self.pport, self.ca, ICINGA_NODE, self.agent_pw,
                           ICINGA_TEMPLATE, self.work))
            else:
                f.write('NscaNgID = "soak"\nConfDir = "%s"\nSplay = true\nControlSocket = "%s/run/control.sock"\n'
                        '[NSCA]\nServer = "127.0.0.1"\nPort = %d\n'
                        'AuthID = "soak"\nPSK = "%s"\nMaxCommandSize = %d\n%s[Spool]\nDir = "%s/spool-parent/spool"\n'
                        % (self.defs.confdir, self.work, self.port, self.psk, a.max_command_size,
                           'KeepAlive = "%s"\n' % a.keepalive if a.keepalive else "", self.work))
            if self.cgroup:
                f.write('[Cgroups]\nParent = "%s"\n' % self.cgroup[1])
        os.chmod(self.conf, 0o600)

    # -- the agent

    def start_agent(self):
        # Its log goes to a directory of its own: /var/log is bound over in a
        # mount namespace of its own, and the journal and syslog sockets are
        # hidden there so that the file is where it logs.
        script = ('mount --bind "$1/log" /var/log; '
                  '[ -e /run/systemd/journal ] && mount -t tmpfs tmpfs /run/systemd/journal; '
                  '[ -e /dev/log ] && mount --bind "$1/nolog" /dev/log 2>/dev/null; '
                  'shift; exec "$@"')
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": os.path.join(self.work, "home"),
               "SOAK_TAG": self.work}
        with open(os.path.join(self.work, "agent.out"), "ab") as out:
            self.agent = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                                           "sh", self.work, self.a.agent, "-c=" + self.conf],
                                          stdin=subprocess.DEVNULL, stdout=out, stderr=out, env=env,
                                          start_new_session=True)
        self.agent_pid = self.agent.pid
        self.start_times.append(time.time())
        self.log("agent started, pid %d" % self.agent_pid)

    def agent_log_tail(self, n=15):
        lines = []
        for p in (os.path.join(self.work, "log/Ostrell/Ostrell.log"), os.path.join(self.work, "agent.out")):
            try:
                with open(p, "rb") as f:
                    f.seek(0, 2)
                    f.seek(max(0, f.tell() - 16384))
                    lines += [("%s: " % os.path.basename(p)) + x.decode(errors="replace")
                              for x in f.read().splitlines()[-n:]]
            except OSError:
                pass
        return lines

    def reap_agent(self, by_harness):
        rc = self.agent.poll()
        if rc is None:
            return False
        how = ("signal %d (%s)" % (-rc, signal.Signals(-rc).name)) if rc < 0 else "exit status %d" % rc
        self.deaths.append((time.time(), how, by_harness))
        self.kill_times.append(time.time())
        self.log("agent pid %d ended: %s%s" % (self.agent_pid, how, " (the harness's SIGKILL)" if by_harness else
                                               " -- FINDING: the agent died by itself"))
        if not by_harness:
            for line in self.agent_log_tail():
                self.log("  | " + line)
        self.agent = None
        self.restart_at = self.now() + RESTART_AFTER
        return True

    # -- sampling

    def sample(self, w):
        pid = self.agent_pid if self.agent and self.agent.poll() is None else None
        row = {"t_s": round(self.now()), "pid": pid or "", "rss_kib": "", "fds": "", "threads": "", "children": "",
               "zombies": "", "zombies_1s": "", "agent_cpu_pct": "", "results": "", "results_per_min": "",
               "server_up": int(self.srv is not None and self.srv.poll() is None and self.gate_open),
               "stall": self.stall_mode or "",
               "harness_cpu_pct": "", "fds_own": "", "pipes_over_runs": ""}
        nl = 0
        with open(self.received, "rb") as f:
            f.seek(self.recv_off)
            data = f.read()
            self.recv_off += len(data)
            nl = data.count(b"\n")
        self.recv_total += nl
        row["results"] = self.recv_total
        dt = self.now() - self.last_sample_t if self.last_sample_t is not None else SAMPLE_EVERY
        row["results_per_min"] = round(nl * 60.0 / max(dt, 0.001), 1)
        self.last_sample_t = self.now()
        own = sum(os.times()[:2])  # its own time; reaped children (agents killed) are not the harness
        for p in (self.proxy, self.reader):
            try:
                st = proc_stat(p.pid)
                own += (int(st[11]) + int(st[12])) / TICK
            except OSError:
                pass
        if self.last_own is not None:
            row["harness_cpu_pct"] = round(100 * (own - self.last_own) / max(dt, 0.001), 1)
        self.last_own = own
        if pid:
            try:
                row["rss_kib"] = status_field(pid, "VmRSS")
                row["threads"] = status_field(pid, "Threads")
                row["fds"], pidfds, pipes = fd_kinds(pid)
                row["fds_own"] = row["fds"] - pidfds - pipes
                row["pipes_over_runs"] = pipes - 2 * pidfds
                st = proc_stat(pid)
                cpu = (int(st[11]) + int(st[12])) / TICK
                if self.last_cpu and self.last_cpu[0] == pid:
                    row["agent_cpu_pct"] = round(100 * (cpu - self.last_cpu[1]) / max(dt, 0.001), 1)
                self.last_cpu = (pid, cpu)
                kids = children_of(pid)
                row["children"] = len(kids)
                z = [k for k, s in kids if s == "Z"]
                row["zombies"] = len(z)
                lingering = 0
                if z:  # how long the agent leaves them: looked at again 1 s and 3 s later
                    time.sleep(1)
                    still = [k for k, s in children_of(pid) if s == "Z" and k in z]
                    lingering = len(still)
                    time.sleep(2)
                    still3 = [k for k, s in children_of(pid) if s == "Z" and k in z]
                    self.zombies_3s = max(self.zombies_3s, len(still3))
                    self.zombie_pids.update(z)
                    self.log("sample: %d zombie(s) of the agent (pid %s), %d still there 1 s later, %d 3 s later"
                             % (len(z), " ".join(map(str, z)), lingering, len(still3)))
                row["zombies_1s"] = lingering
            except OSError:
                pass
        w.write(",".join(str(row[k]) for k in self.COLS) + "\n")
        w.flush()
        self.samples.append(row)

    COLS = ["t_s", "pid", "rss_kib", "fds", "threads", "children", "zombies", "zombies_1s", "agent_cpu_pct",
            "results", "results_per_min", "server_up", "stall", "harness_cpu_pct", "fds_own", "pipes_over_runs"]

    # -- the run

    def act(self, action, arg):
        alive = self.agent is not None and self.agent.poll() is None
        if action == "hup":
            if arg:
                self.defs.mutate(self.log)
            if alive:
                self.agent.send_signal(signal.SIGHUP)
                self.hups += 1
                self.log("SIGHUP")
            else:
                self.log("SIGHUP skipped: the agent is down")
        elif action == "server_stop" and self.a.icinga2:
            self.log("core away for %.0f s: sessions cut, then SIGTERM once its event stream is quiet" % arg)
            self.down_since = self.now()
            self.gate_open = False
            self.stop_core()
            self.log("core ended %.1f s after the cut" % (self.core_stops[-1][1] - self.core_stops[-1][0]))
        elif action == "server_start" and self.a.icinga2:
            self.start_core()
            n = self.recover_state()
            self.proxy.send_signal(GATE_OPEN)
            self.gate_open = True
            self.server_down.append((self.down_since, self.now()))
            self.log("core started again, pid %d; event stream subscribed; %d saved results read" % (self.srv.pid, n))
        elif action == "server_stop":
            self.log("server stopped for %.0f s" % arg)
            self.stop_proc(self.srv)
            self.srv = None
            self.down_since = self.now()
        elif action == "server_start":
            self.start_server()
            self.server_down.append((self.down_since, self.now()))
            self.log("server started again, pid %d" % self.srv.pid)
        elif action == "stall":
            self.stall_mode, self.stall_since = arg, self.now()
            self.proxy.send_signal(signal.SIGUSR1 if arg == "all" else signal.SIGUSR2)
            self.log("stalling peer: %s" % ("every session frozen" if arg == "all" else "replies held"))
        elif action == "thaw":
            self.proxy.send_signal(signal.SIGHUP)
            self.stalls.append((self.stall_since, self.now(), self.stall_mode))
            self.stall_mode = None
            self.log("stalling peer: thawed, frozen sessions closed")
        elif action == "sigkill":
            if alive:
                self.log("SIGKILL to the agent")
                self.agent.send_signal(signal.SIGKILL)
                self.agent.wait()
                self.reap_agent(True)
            else:
                self.log("SIGKILL skipped: the agent is down")

    def run(self):
        a = self.a
        total = a.minutes * 60.0
        self.setup()
        ev = schedule(self.rnd, total)
        with open(os.path.join(self.out, "schedule.txt"), "w") as f:
            f.write("# seed %d, %g minutes, %d checks\n" % (a.seed, a.minutes, a.checks))
            for t, act, arg in ev:
                f.write("%8.1f %s %s\n" % (t, act, "" if arg is None else arg))
        self.log("seed %d: %d checks, %g minutes, %d scheduled faults (schedule.txt); %s port %d, stalling "
                 "peer port %d; work dir %s" % (a.seed, a.checks, a.minutes, len(ev),
                                                "Icinga 2 API" if a.icinga2 else "server", self.port, self.pport,
                                                self.work))
        self.stall_mode = None
        self.samples, self.recv_off, self.recv_total = [], 0, 0
        self.last_sample_t = self.last_own = self.last_cpu = None
        self.start_agent()
        csv_path = os.path.join(self.out, "samples.csv")
        with open(csv_path, "w") as w:
            w.write(",".join(self.COLS) + "\n")
            next_sample = 0.0
            i = 0
            while self.now() < total:
                while i < len(ev) and ev[i][0] <= self.now():
                    self.act(ev[i][1], ev[i][2])
                    i += 1
                if self.agent is not None:
                    self.reap_agent(False)
                if self.agent is None and self.restart_at is not None and self.now() >= self.restart_at:
                    self.restart_at = None
                    self.start_agent()
                if self.now() >= next_sample:
                    self.sample(w)
                    next_sample += SAMPLE_EVERY
                nxt = min([next_sample, total, self.now() + 1.0] + ([ev[i][0]] if i < len(ev) else []))
                time.sleep(max(0.0, nxt - self.now()))
            # The stop: SIGTERM, and the checks in flight report first.
            if self.agent is None:
                self.start_agent()  # a restart due in the last seconds
                time.sleep(2)
            self.log("SIGTERM to the agent (the stop)")
            self.agent.send_signal(signal.SIGTERM)
            try:
                rc = self.agent.wait(120)
                self.stop_status = "exit status %d" % rc if rc >= 0 else "signal %d" % -rc
            except subprocess.TimeoutExpired:
                self.stop_status = "still running 120 s after SIGTERM (killed) -- FINDING"
                self.agent.kill()
                self.agent.wait()
            self.log("agent stopped: %s" % self.stop_status)
            self.agent = None
            self.sample(w)
        time.sleep(2)  # the last lines through nsca-ng and the FIFO, or the event stream
        if a.icinga2 and self.srv is not None:
            self.stop_core()
        self.stop_proc(self.srv)
        time.sleep(0.5)
        self.stop_proc(self.reader)
        return self.verdict()

    # -- the verdict

    def verdict(self):
        made_start = {}  # (name, seq) -> start (wall time)
        self.zombie_runs = []
        with open(os.path.join(self.work, "made.log")) as f:
            for line in f:
                p = line.split()
                if len(p) == 4:
                    made_start[(p[0], int(p[1]))] = float(p[2])
                    if int(p[3]) in self.zombie_pids:
                        self.zombie_runs.append("%s (%s) seq %s" % (p[0], self.defs.kind_of.get(p[0]), p[1]))
        made = {}
        for (name, seq) in made_start:
            made[name] = max(made.get(name, 0), seq)
        arrivals = {}  # name -> [seq or None]
        arrived_at = {}  # name -> {seq: the time of its first arrival}
        unknown = 0
        rx = re.compile(rb"^\[(\d+)\] PROCESS_(?:SERVICE_CHECK_RESULT;soak;|HOST_CHECK_RESULT;)([^;]+);\d+;(.*)$")
        sq = re.compile(rb"^seq=(\d+) ")
        with open(self.received, "rb") as f:
            for line in f:
                m = rx.match(line.rstrip(b"\n"))
                if not m:
                    unknown += 1
                    continue
                name = m.group(2).decode()
                s = sq.match(m.group(3))
                arrivals.setdefault(name, []).append(int(s.group(1)) if s else m.group(3)[:60].decode(errors="replace"))
                if s:
                    arrived_at.setdefault(name, {}).setdefault(int(s.group(1)), int(m.group(1)))
        saved = {}  # name -> seqs the core kept over a stop of its own (--icinga2)
        if self.a.icinga2:
            with open(self.recovered, "rb") as f:
                for line in f:
                    m = rx.match(line.rstrip(b"\n"))
                    s = m and sq.match(m.group(3))
                    if s:
                        saved.setdefault(m.group(2).decode(), set()).add(int(s.group(1)))
        spooled = {}  # name -> set of seqs still queued at the stop
        try:
            db = sqlite3.connect("file:%s/spool-parent/spool/spool.db?mode=ro" % self.work, uri=True)
            for (line,) in db.execute("SELECT line FROM result"):
                line = bytes(line) if not isinstance(line, bytes) else line
                if self.a.icinga2:
                    # "[made] BODY": the body of process-check-result.
                    try:
                        body = json.loads(line.split(b"] ", 1)[1])
                    except (IndexError, ValueError):
                        continue
                    name = body.get("host") if body.get("type") == "Host" else body.get("service", "").partition("!")[2]
                    s = sq.match((body.get("plugin_output") or "").encode())
                    if name and s:
                        spooled.setdefault(name, set()).add(int(s.group(1)))
                    continue
                m = rx.match(line.rstrip(b"\n"))
                if m:
                    s = sq.match(m.group(3))
                    if s:
                        spooled.setdefault(m.group(2).decode(), set()).add(int(s.group(1)))
            db.close()
        except sqlite3.Error as e:
            self.log("spool not read: %s" % e)
        # Per check, per death: the runs in flight then (see bench/README.md).
        starts_by = {}
        for (name, seq), st in made_start.items():
            starts_by.setdefault(name, []).append((st, seq))
        inflight = {}
        late = 0
        for name, lst in starts_by.items():
            lst.sort()
            kind = self.defs.kind_of.get(name, "quick")
            for tk in self.kill_times:
                # A run the dead agent had just forked takes its number after
                # the death (the program starts a moment later); until the
                # next agent starts, every number taken is such a run's.
                upto = min([t for t in self.start_times if t > tk] or [float("inf")])
                before = [(st, seq) for st, seq in lst if st < upto]
                late += sum(1 for st, _ in before if st >= tk)
                if not before:
                    continue
                s = inflight.setdefault(name, set())
                s.add(before[-1][1])
                # A result is the agent's alone until its session ends (at most
                # SESSION_BOUND), and a check's next result waits for that end
                # (a run after a reload, or one behind it on a kept-open session).
                s.update(seq for st, seq in before if st > tk - RUN_MAX.get(kind, 1) - 2 - SESSION_BOUND)
        if late:
            self.log("%d run(s) took their number after a death of the agent that started them" % late)
        rows, tot = [], {"made": 0, "delivered": 0, "lost": 0, "repeated": 0, "excused": 0, "spooled": 0,
                         "out_of_order": 0, "bad": 0, "repeated_peer": 0, "repeated_stop": 0, "repeated_kill": 0,
                         "from_state": 0}
        for name in sorted(self.defs.kind_of):
            kind = self.defs.kind_of[name]
            got = arrivals.get(name, [])
            n_made = made.get(name, 0)
            r = {"check": name, "kind": kind, "made": n_made, "arrived": len(got), "delivered": 0, "lost": 0,
                 "repeated": 0, "excused": 0, "spooled": 0, "out_of_order": 0, "verdict": "ok", "note": ""}
            if kind in SEQ_KINDS:
                seqs = [x for x in got if isinstance(x, int)]
                seen, last, ooo = set(), 0, 0
                for x in seqs:
                    if x in seen:
                        continue
                    if x < last:
                        ooo += 1
                    last = max(last, x)
                    seen.add(x)
                r["delivered"] = len(seen)
                r["repeated"] = len(seqs) - len(seen)
                r["out_of_order"] = ooo
                if self.a.icinga2:
                    # A result the core processed just before its stop, whose
                    # event never left it, is in what the core saved.
                    kept = saved.get(name, set()) - seen
                    seen |= kept
                    r["delivered"] += len(kept)
                    r["from_state"] = len(kept)
                    tot["from_state"] += len(kept)
                    # A repetition whose first arrival fell where an answer
                    # could not reach the agent: the core took the result and
                    # the answer was cut, so the agent sent it again.
                    excused = 0
                    counts = {}
                    for x in seqs:
                        counts[x] = counts.get(x, 0) + 1
                    for x, c in counts.items():
                        if c < 2:
                            continue
                        why = self.cut_answer(arrived_at[name][x])
                        if why:
                            tot["repeated_" + why] += c - 1
                            excused += c - 1
                    r["repeated_cut"] = excused
                q = spooled.get(name, set()) - seen
                r["spooled"] = len(q)
                missing = set(range(1, n_made + 1)) - seen - q
                exc = missing & inflight.get(name, set())
                r["excused"] = len(exc)
                lost = sorted(missing - exc)
                r["lost"] = len(lost)
                extra = len(got) - len(seqs)
                if lost:
                    r["note"] = "lost seq " + " ".join(map(str, lost[:20])) + (" ..." if len(lost) > 20 else "")
                if extra:
                    r["note"] += " %d result(s) without a number" % extra
                if seen - set(range(1, n_made + 1)):
                    r["note"] += " seq never made"
                bad = lost or (r["repeated"] - r.get("repeated_cut", 0)) or ooo or extra
            elif kind == "hang":
                # Every run times out: the output names the timeout, not the number.
                timed = sum(1 for x in got if isinstance(x, str) and x.startswith("Check timed out after"))
                exc = len(inflight.get(name, set()))
                r["delivered"] = min(timed, n_made)
                r["repeated"] = max(0, timed - n_made)
                r["excused"] = min(exc, max(0, n_made - timed))
                r["lost"] = max(0, n_made - timed - r["excused"])
                bad = r["lost"] or r["repeated"] or timed != len(got)
                if timed != len(got):
                    r["note"] = "%d result(s) not a timeout" % (len(got) - timed)
            elif kind == "noexec_any":
                # A definition removed before its first tick never had a run
                # to report; one still there at the end must have reported.
                bad = any(not isinstance(x, str) for x in got) or (not got and name in self.defs.checks)
                r["note"] = "%d start error(s) reported" % len(got)
            else:  # missing, noexec, disabled: nothing runs, nothing is sent
                bad = bool(got) or n_made > 0
                if bad:
                    r["note"] = "%d result(s), %d run(s) where none belong" % (len(got), n_made)
            if bad:
                r["verdict"] = "FAIL"
                tot["bad"] += 1
            for k in ("made", "delivered", "lost", "repeated", "excused", "spooled", "out_of_order"):
                tot[k] += r[k]
            if kind == "quick_proxy" and not self.a.icinga2:
                tot["repeated_peer"] += r["repeated"]
            rows.append(r)
        cols = ["check", "kind", "made", "arrived", "delivered", "lost", "repeated", "excused", "spooled",
                "out_of_order", "verdict", "note"]
        with open(os.path.join(self.out, "verdict.csv"), "w") as f:
            f.write(",".join(cols) + "\n")
            for r in rows:
                f.write(",".join(str(r[c]).replace(",", ";") for c in cols) + "\n")
        return self.summary(tot, rows, unknown)

    def cut_answer(self, t):
        """Why an answer of the core to a result it took at wall time t (whole
        seconds, the core's clock) may not have reached the agent: "peer"
        (the stalling peer held the session), "stop" (the core was stopping),
        "kill" (the agent was killed with a replayed line on its way, in the
        5 s before); None otherwise."""
        for st, en, _mode in self.stalls:
            if self.wall0 + st - 1 <= t <= self.wall0 + en + 1:
                return "peer"
        for st, en in getattr(self, "core_stops", []):
            if st - 2 <= t <= en + 1:
                return "stop"
        for k in self.kill_times:
            if k - 5 <= t <= k + 1:
                return "kill"
        return None

    def summary(self, tot, rows, unknown):
        a = self.a
        smp = [s for s in self.samples if s["rss_kib"] != ""]
        warm_t = min(600.0, a.minutes * 60.0 / 2)
        # Memory is compared within one process: SIGKILLs restart the agent, and
        # a fresh process is smaller. The longest-lived one after the warm-up is
        # taken, from its own warm-up (a minute at least) to its last sample.
        segs = []
        for x in smp:
            if segs and segs[-1][0]["pid"] == x["pid"]:
                segs[-1].append(x)
            else:
                segs.append([x])
        warm = end = None
        best = 0.0
        for seg in segs:
            w_at = max(warm_t, seg[0]["t_s"] + 60.0)
            w = next((x for x in seg if x["t_s"] >= w_at), None)
            if w is not None and seg[-1]["t_s"] - w["t_s"] >= best:
                best, warm, end = seg[-1]["t_s"] - w["t_s"], w, seg[-1]
        if warm is None and smp:
            warm, end = smp[len(smp) // 2], smp[-1]
        # Freed heap goes back to the system only now and then, so one sample
        # can fall in a dip after a replay's peak and the next climb back to
        # it. A leak raises the peak itself: the last third of the measured
        # samples is held against the most the same process held before it.
        peak_before = peak_last = None
        if warm and end:
            proc = [x for x in smp if x["pid"] == end["pid"]]
            meas = [x for x in proc if x["t_s"] >= warm["t_s"]]
            cut = meas[len(meas) - max(1, len(meas) // 3)]["t_s"]
            peak_before = max([int(x["rss_kib"]) for x in proc if x["t_s"] < cut] or [int(warm["rss_kib"])])
            peak_last = max(int(x["rss_kib"]) for x in meas if x["t_s"] >= cut)
        first = smp[0] if smp else None
        zmax = max([int(s["zombies"]) for s in smp] or [0])
        zl = max([int(s["zombies_1s"]) for s in smp] or [0])
        thr = sorted({int(s["threads"]) for s in smp})
        # Runs in flight hold descriptors (a pidfd and two pipe ends each), so
        # the totals swing with the load. A leak shows as a rising floor of
        # the descriptors no run holds (sessions, files, the loop's own), or as
        # pipes beyond two per run; the first and last thirds after the
        # warm-up are compared, and the most threads.
        after = [x for x in smp if x["t_s"] >= warm_t]
        third = max(1, len(after) // 3)
        fd_a = min([int(x["fds"]) for x in after[:third]] or [0])
        fd_b = min([int(x["fds"]) for x in after[-third:]] or [0])
        # Kept-open sessions close while the server is down or the peer is
        # stalled, and open again only as results flow, so that floor is
        # compared over the samples where the server answers and results
        # arrive (over all of them when too few do).
        steady = [x for x in after if str(x["server_up"]) == "1" and not x["stall"]
                  and float(x["results_per_min"] or 0) > 0]
        base = steady if len(steady) >= 6 else after
        third_s = max(1, len(base) // 3)
        own_a = min([int(x["fds_own"]) for x in base[:third_s]] or [0])
        own_b = min([int(x["fds_own"]) for x in base[-third_s:]] or [0])
        pipes_a = max([int(x["pipes_over_runs"]) for x in after[:third]] or [0])
        pipes_b = max([int(x["pipes_over_runs"]) for x in after[-third:]] or [0])
        th_a = max([int(x["threads"]) for x in after[:third]] or [0])
        th_b = max([int(x["threads"]) for x in after[-third:]] or [0])
        first = next((x for x in smp if x["t_s"] >= 10), first)
        own = [float(s["harness_cpu_pct"]) for s in self.samples if s["harness_cpu_pct"] != ""]
        crashes = [d for d in self.deaths if not d[2]]
        lines = []
        mib = lambda k: k / 1024.0
        lines.append("seed %d, %g min, %d checks at the start (%d defined over the run), %d SIGHUPs, %d SIGKILLs, "
                     "%d deaths of its own, %d server outages, %d stalls; stop: %s"
                     % (a.seed, a.minutes, a.checks, len(self.defs.kind_of), self.hups,
                        len(self.deaths) - len(crashes), len(crashes), len(self.server_down), len(self.stalls),
                        self.stop_status))
        cut = tot["repeated_peer"] + tot["repeated_stop"] + tot["repeated_kill"]
        if a.icinga2:
            lines.append("Icinga 2: results read from the core's event stream; %d stops of the core (SIGTERM), "
                         "%d results seen only in what the core saved at a stop; repeated with the core's answer cut: "
                         "%d by the stalling peer, %d by a stop of the core, %d by a SIGKILL of the agent"
                         % (len(self.server_down), tot["from_state"], tot["repeated_peer"], tot["repeated_stop"],
                            tot["repeated_kill"]))
            lines.append("results made %d, delivered %d, lost %d, repeated %d (%d of them with the core's answer cut); "
                         "in flight at a SIGKILL or death %d, left in the spool at the stop %d, out of order %d, lines "
                         "not understood %d; checks failing their verdict %d of %d"
                         % (tot["made"], tot["delivered"], tot["lost"], tot["repeated"], cut,
                            tot["excused"], tot["spooled"], tot["out_of_order"], unknown, tot["bad"], len(rows)))
        else:
            lines.append("results made %d, delivered %d, lost %d, repeated %d (%d of them through the stalling peer); "
                         "in flight at a SIGKILL or death %d, left in the spool at the stop %d, out of order %d, lines "
                         "not understood %d; checks failing their verdict %d of %d"
                         % (tot["made"], tot["delivered"], tot["lost"], tot["repeated"], tot["repeated_peer"],
                            tot["excused"], tot["spooled"], tot["out_of_order"], unknown, tot["bad"], len(rows)))
        if warm and end:
            lines.append("memory after warm-up (%.0f s, pid %s) %.1f MiB, at its last sample (pid %s) %.1f MiB (%+.2f MiB); "
                         "highest in its last third %.1f MiB, before it %.1f MiB; "
                         "descriptors at the start %s, at the end %s (least after the warm-up: %d in its first third, %d in "
                         "its last; held by no run: %d and %d; pipes beyond two per run at most: %d and %d); threads seen %s (most: %d first third, %d last); zombies at a sample %d at most "
                         "(%d still there 1 s later, %d 3 s later); harness CPU %.1f%% of a core on average"
                         % (warm["t_s"], warm["pid"], mib(warm["rss_kib"]), end["pid"], mib(end["rss_kib"]),
                            mib(end["rss_kib"] - warm["rss_kib"]), mib(peak_last), mib(peak_before), first["fds"], end["fds"], fd_a, fd_b, own_a, own_b, pipes_a, pipes_b,
                            "/".join(map(str, thr)), th_a, th_b, zmax, zl, self.zombies_3s, sum(own) / max(1, len(own))))
            nothing = ("nothing lost, nor repeated but where the core's answer was cut",
                       tot["lost"] == 0 and tot["repeated"] == cut and tot["bad"] == 0) if a.icinga2 else \
                ("nothing lost or repeated", tot["lost"] == 0 and tot["repeated"] == 0 and tot["bad"] == 0)
            goals = [nothing,
                     ("memory's peak flat (last third within 1 MiB of the peak before it)", peak_last - peak_before <= 1024),
                     ("descriptors flat", own_b <= own_a + 4 and pipes_b <= pipes_a + 4), ("threads flat", th_b <= th_a), ("no zombie left past the drain (3 s)", self.zombies_3s == 0),
                     ("no death of its own", not crashes), ("clean stop", self.stop_status in ("exit status 0", "exit status 1"))]
            lines.append("goals: " + "; ".join("%s %s" % (g, "PASS" if ok else "FAIL") for g, ok in goals))
        if self.zombie_runs:
            lines.append("zombies were the runs of: " + ", ".join(self.zombie_runs[:20]))
        for d in crashes:
            lines.append("death: %s at %s" % (d[1], time.strftime("%H:%M:%S", time.localtime(d[0]))))
        bad = [r for r in rows if r["verdict"] != "ok"]
        for r in bad[:30]:
            lines.append("check %s (%s): made %d, arrived %d, lost %d, repeated %d, out of order %d, excused %d %s"
                         % (r["check"], r["kind"], r["made"], r["arrived"], r["lost"], r["repeated"],
                            r["out_of_order"], r["excused"], r["note"]))
        if len(bad) > 30:
            lines.append("... %d more in verdict.csv" % (len(bad) - 30))
        text = "\n".join(lines) + "\n"
        with open(os.path.join(self.out, "summary.txt"), "w") as f:
            f.write(text)
        self.plot()
        print(text, end="")
        return 0 if tot["bad"] == 0 and not crashes else 1

    def plot(self):
        png = os.path.join(self.out, "soak.png")
        marks = []
        for i, (s, e) in enumerate(self.server_down):
            marks.append("set object %d rect from %f, graph 0 to %f, graph 1 behind fc rgb '#ff8080' fs transparent solid 0.35 "
                         "noborder" % (i + 1, s / 60, e / 60))
        for j, (s, e, m) in enumerate(self.stalls):
            marks.append("set object %d rect from %f, graph 0 to %f, graph 1 behind fc rgb '#ffd040' fs transparent solid 0.35 "
                         "noborder" % (100 + j + 1, s / 60, e / 60))
        for k, d in enumerate(self.deaths):
            x = (d[0] - self.wall0) / 60
            marks.append("set arrow %d from %f, graph 0 to %f, graph 1 nohead lc rgb '%s' lw 2"
                         % (k + 1, x, x, "#3050c0" if d[2] else "#e00000"))
        gp = """set terminal pngcairo size 1200,1000 font ',10'
set output '%s'
set datafile separator ','
set datafile missing ''
set key autotitle columnhead
set xlabel 'minutes (red band: server stopped; yellow: stalling peer; orange: both; blue line: SIGKILL; red line: death of its own)'
set grid
set xrange [0:%g]
set multiplot layout 3,1 title 'Ostrell soak: seed %d, %d checks'
%s
set ylabel 'MiB'
plot '%s' using ($1/60):($3/1024) with linespoints pt 7 ps 0.4 title 'resident memory'
set ylabel 'count'
plot '%s' using ($1/60):4 with linespoints pt 7 ps 0.4 title 'open descriptors', '' using ($1/60):5 with lines title 'threads', '' using ($1/60):6 with lines title 'child processes', '' using ($1/60):7 with points pt 2 ps 1.5 title 'zombies'
set ylabel 'results per minute'
plot '%s' using ($1/60):11 with steps title 'results received per minute (10 s windows)'
unset multiplot
""" % (png, self.a.minutes + 0.5, self.a.seed, self.a.checks, "\n".join(marks), *([os.path.join(self.out, "samples.csv")] * 3))
        try:
            subprocess.run(["gnuplot"], input=gp.encode(), check=True, timeout=60)
        except (OSError, subprocess.SubprocessError) as e:
            print("no picture: %s (install gnuplot-nox)" % e, file=sys.stderr)


def v2_mount():
    with open("/proc/self/mountinfo") as f:
        for line in f:
            parts = line.split()
            sep = parts.index("-")
            if parts[sep + 1] == "cgroup2":
                return parts[4]
    return None


def make_cgroup(work):
    """A parent cgroup of this run's own under the v2 hierarchy, as (path on
    disk, path as the agent's [Cgroups] Parent names it)."""
    mount = v2_mount()
    if mount is None:
        raise SystemExit("soak: --cgroups: no cgroup v2 hierarchy is mounted")
    name = "/ostrell-soak-%d" % os.getpid()
    os.mkdir(mount + name)
    return (mount + name, name)


def remove_cgroup(path):
    """Removes a cgroup tree bottom-up, ending what is left in it first."""
    for root, _dirs, _files in os.walk(path, topdown=False):
        try:
            with open(os.path.join(root, "cgroup.kill"), "w") as f:
                f.write("1")
        except OSError:
            pass
    for _ in range(50):
        left = [r for r, _d, _f in os.walk(path, topdown=False)]
        for r in left:
            try:
                os.rmdir(r)
            except OSError:
                pass
        if not os.path.exists(path):
            return True
        time.sleep(0.1)
    return False


def cleanup(s):
    """Ends every process this run started, by PID: the agent, nsca-ng, the
    reader, the peer, and every check left behind (found by this run's tag)."""
    if s.srv is not None and s.a.icinga2:
        for k in icinga2_core.workers(s.srv.pid):
            try:
                os.kill(k, signal.SIGKILL)
            except OSError:
                pass
    for p in (s.agent, s.srv, s.proxy, s.reader):
        if p is not None and p.poll() is None:
            p.kill()
            p.wait()
    left = [pid for pid in tagged(s.work) if pid != os.getpid()]
    if left:
        s.log("ending %d process(es) left behind by checks: %s" % (len(left), " ".join(map(str, left[:20]))))
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    cg = getattr(s, "cgroup", None)
    if cg:
        # The agent's stop leaves no check cgroup behind; one left here is a
        # finding, so it is said before it goes.
        inner = [r for r, _d, _f in os.walk(cg[0]) if r != cg[0]]
        if inner:
            s.log("cgroups left under %s at the end: %s" % (cg[1], " ".join(os.path.relpath(r, cg[0]) for r in inner[:20])))
        if not remove_cgroup(cg[0]):
            s.log("could not remove %s" % cg[0])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "proxy":
        proxy_main(int(sys.argv[2]), int(sys.argv[3]))
        return 0
    if len(sys.argv) == 9 and sys.argv[1] == "events":
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        events_main(int(sys.argv[2]), *sys.argv[3:])
        return 0
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--agent", required=True)
    ap.add_argument("--check-exe", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--checks", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--max-command-size", type=int, default=2048)
    ap.add_argument("--keepalive", default="", help="the agent's [NSCA] KeepAlive (default: off)")
    ap.add_argument("--cgroups", action="store_true",
                    help="run the checks in cgroups under a parent of this run's own ([Cgroups] Parent)")
    ap.add_argument("--icinga2", action="store_true",
                    help="results to a real Icinga 2's API ([Icinga2], CreateMissing) instead of nsca-ng")
    ap.add_argument("--quiet", action="store_true")
    a = ap.parse_args()
    if a.seed is None:
        a.seed = int.from_bytes(os.urandom(4), "little")
    s = Soak(a)

    def on_signal(sig, _frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    s.stop_status = "interrupted"
    try:
        return s.run()
    except KeyboardInterrupt:
        s.log("interrupted")
        return 130
    finally:
        cleanup(s)


if __name__ == "__main__":
    sys.exit(main())
