#!/usr/bin/env python3
"""The fleet harness (run through bench/fleet.sh): N agents on this machine,
each its own host identifier with twenty checks every minute and three every
ten seconds (Splay on), a spool each, a Server list of two real nsca-ng on
loopback (127.0.0.1 and 127.0.0.2, one port), each feeding a reader that
records every line with the time it arrived. Faults on a seeded schedule: the
first server stopped for five minutes, then both for ten, then back (times
multiplied by --scale). Every ten seconds a row of samples.csv; at the end a
verdict per agent and check (verdict.csv), summary.txt and fleet.png.

Lost, repeated and out of order are read as bench/soak does: each run of the
check program (bench/soak/soak_check.c) numbers its result (seq=N) and notes
it in the agent's made.log; a number made and never received (nor still in
the agent's spool at the end) is lost, one received twice is repeated, one
received after a higher one of the same check is out of order.
"""
import argparse
import json
import os
import random
import re
import signal
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "soak"))
from soak import free_port, proc_stat  # noqa: E402  (the soak's helpers, shared)

ADDRS = ("127.0.0.1", "127.0.0.2")
SLOW, FAST = 20, 3  # checks every minute, checks every ten seconds


class Server:
    """One nsca-ng and the reader of its command pipe."""

    def __init__(self, work, i, port, psk):
        self.i, self.addr, self.port, self.psk = i, ADDRS[i], port, psk
        self.dir = os.path.join(work, "srv%d" % i)
        os.makedirs(self.dir, mode=0o700)
        self.cfg = os.path.join(self.dir, "srv.cfg")
        self.fifo = os.path.join(self.dir, "cmd")
        os.mkfifo(self.fifo, 0o600)
        with open(self.cfg, "w") as f:
            # log_level 2: errors and warnings only (a refused or timed-out session among them). Level 4
            # would name every session but costs the server per message, which skews its CPU per result.
            f.write('command_file = "%s"\ntemp_directory = "%s"\nlog_level = 2\n'
                    'authorize "*" {\n password = "%s"\n hosts = { ".*" }\n services = { ".*" }\n}\n'
                    % (self.fifo, self.dir, psk))
        self.lines = 0
        self.received = open(os.path.join(self.dir, "received"), "w")
        self.lock = threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()
        self.proc = None
        self.wanted = False  # up by the schedule
        self.deaths = []  # (time, exit status) of each death the schedule did not ask for
        self.err_path = os.path.join(self.dir, "srv.err")
        self.err_pos = 0
        self.err_texts = {}  # what the server complained of, and how often
        self.conns = set()  # its ESTABLISHED peers at the last look
        self.seen_new = 0

    def read(self):
        # Held open for writing too, so no end of file between nsca-ng's writes.
        fd = os.open(self.fifo, os.O_RDWR)
        with os.fdopen(fd, "rb", buffering=1 << 16) as f:
            for line in f:
                t = time.time()
                with self.lock:
                    self.received.write("%.3f %s\n" % (t, line.decode(errors="replace").rstrip("\n")))
                    self.lines += 1

    def start(self):
        self.wanted = True
        for _ in range(30):
            err = open(self.err_path, "ab")
            self.proc = subprocess.Popen(["/usr/sbin/nsca-ng", "-F", "-c", self.cfg, "-b",
                                          "%s:%d" % (self.addr, self.port)], stdin=subprocess.DEVNULL,
                                         stdout=err, stderr=err, start_new_session=True)
            err.close()
            for _ in range(100):
                if listening(self.addr, self.port):
                    return
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
            self.stop()
            time.sleep(1)
        raise SystemExit("nsca-ng on %s:%d did not start (see %s)" % (self.addr, self.port, self.err_path))

    def stop(self):
        self.wanted = False
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def up(self):
        return self.proc is not None and self.proc.poll() is None

    def cpu(self):
        # nsca-ng forks no workers: its own utime + stime, in clock ticks.
        if not self.up():
            return 0
        try:
            st = proc_stat(self.proc.pid)
            return int(st[11]) + int(st[12])
        except (OSError, IndexError, ValueError):
            return 0

    def look(self, peers):
        """Counts the peers not seen at the last look: sessions that lived at least one look (1 s)."""
        self.seen_new += len(peers - self.conns)
        self.conns = peers

    def errors(self):
        """The server's error and warning lines since the last call."""
        n = 0
        try:
            with open(self.err_path, "rb") as f:
                f.seek(self.err_pos)
                for line in f:
                    if not line.endswith(b"\n"):
                        break
                    self.err_pos += len(line)
                    n += 1
                    # Drop the prefix, the client's name and session, and numbers: one kind of complaint, one key.
                    text = re.sub(rb"\(.*\)", b"(..)", line.split(b": ", 1)[-1].strip())
                    text = re.sub(rb"\d+", b"N", text)[:120]
                    self.err_texts[text] = self.err_texts.get(text, 0) + 1
        except OSError:
            pass
        return n


def hexaddr(addr, port):
    """addr:port as /proc/net/tcp writes it."""
    return "%s:%04X" % ("".join("%02X" % int(x) for x in reversed(addr.split("."))), port)


def listening(addr, port):
    # Read from the kernel's table, not by connecting: a probe's bare connection would be a TLS error in the
    # server's log, among the ones the run counts.
    want = hexaddr(addr, port)
    try:
        with open("/proc/net/tcp") as f:
            return any(p[1] == want and p[3] == "0A" for p in (line.split() for line in f))
    except OSError:
        return False


def peers(servers):
    """Per server, the remote ends of its ESTABLISHED connections."""
    want = {hexaddr(s.addr, s.port): set() for s in servers}
    try:
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                p = line.split()
                if p[3] == "01" and p[1] in want:
                    want[p[1]].add(p[2])
    except OSError:
        pass
    return list(want.values())


def passive_opens():
    """TCP connections accepted in this network namespace so far (fleet.sh gives the fleet one of its own)."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Tcp:")]
    return int(rows[1][rows[0].index("PassiveOpens")])


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Fleet:
    def __init__(self, a):
        self.a = a
        self.rnd = random.Random(a.seed)
        self.t0 = time.monotonic()
        self.events = open(os.path.join(a.out, "events.log"), "w")
        self.agents = []  # (dir, Popen)
        self.faults = []  # (t, what)

    def now(self):
        return time.monotonic() - self.t0

    def log(self, text):
        line = "%8.1f %s" % (self.now(), text)
        self.events.write(line + "\n")
        self.events.flush()
        print(line, flush=True)

    def setup(self):
        a = self.a
        port = free_port()
        self.psk = os.urandom(24).hex()
        self.servers = [Server(a.work, i, port, self.psk) for i in range(2)]
        for s in self.servers:
            s.start()
        script = ('mount --bind "$1/log" /var/log; '
                  '[ -e /run/systemd/journal ] && mount -t tmpfs tmpfs /run/systemd/journal; '
                  '[ -e /dev/log ] && mount --bind "$1/nolog" /dev/log 2>/dev/null; '
                  'shift; exec "$@"')
        for i in range(a.agents):
            d = os.path.join(a.work, "agent%04d" % i)
            for sub in ("count", "log/Ostrell", "home", "spool-parent", "conf.d"):
                os.makedirs(os.path.join(d, sub), mode=0o700, exist_ok=True)
            open(os.path.join(d, "nolog"), "w").close()
            checks = [("slow%02d" % k, "1m") for k in range(SLOW)] + [("fast%d" % k, "10s") for k in range(FAST)]
            for name, delay in checks:
                with open(os.path.join(d, "conf.d", name + ".json"), "w") as f:
                    json.dump({"name": name, "type": "service", "exe": a.check_exe, "delay": delay,
                               "args": [{"type": "positional", "value": v, "no_val_quotes": True}
                                        for v in ("quick", d, name)]}, f)
            conf = os.path.join(d, "ostrell.conf")
            with open(conf, "w") as f:
                f.write('NscaNgID = "fleet-%04d"\nConfDir = "%s/conf.d"\nSplay = true\nControlSocket = ""\n'
                        '[NSCA]\nServer = ["%s", "%s"]\nPort = %d\nAuthID = "fleet-%04d"\nPSK = "%s"\n%s'
                        '[Spool]\nDir = "%s/spool-parent/spool"\n%s'
                        % (i, d, ADDRS[0], ADDRS[1], port, i, self.psk,
                           'KeepAlive = "%s"\n' % a.keepalive if a.keepalive else "", d,
                           "ReplayRate = %s\n" % a.replay_rate if a.replay_rate else ""))
            os.chmod(conf, 0o600)
            env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": os.path.join(d, "home")}
            out = open(os.path.join(d, "agent.out"), "ab")
            p = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", d,
                                  a.agent, "-c=" + conf], stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                 env=env, start_new_session=True)
            out.close()
            self.agents.append((d, p))
            # Paced, as hosts boot: a thousand agents loading at once would hold this machine for minutes.
            time.sleep(max(0.0, (i + 1) / a.start_rate - self.now()))
            self.watch_servers()
        self.log("%d agents started, servers %s:%d and %s:%d, KeepAlive %s" %
                 (a.agents, ADDRS[0], port, ADDRS[1], port, a.keepalive or "off"))

    def watch_servers(self):
        for i, srv in enumerate(self.servers):
            if srv.wanted and not srv.up():
                # Died by itself: started again at once, as Debian's unit does (Restart=on-failure).
                code = srv.proc.returncode if srv.proc else None
                srv.deaths.append((self.now(), code))
                self.faults.append((self.now(), "%s died" % ADDRS[i]))
                self.log("nsca-ng on %s died (exit status %s); started again" % (ADDRS[i], code))
                srv.start()

    def schedule(self):
        s = self.a.scale
        j = lambda x: x * s * self.rnd.uniform(0.9, 1.1)  # noqa: E731
        t1 = j(120)
        t2 = t1 + 300 * s
        t3 = t2 + j(120)
        t4 = t3 + 600 * s
        end = t4 + j(300)
        return [(t1, "stop", 0), (t2, "start", 0), (t3, "stop", 0), (t3, "stop", 1), (t4, "start", 0),
                (t4, "start", 1)], end

    def run(self):
        # The faults are timed from here: starting a thousand agents on a small
        # machine takes minutes, and a schedule timed from before would be
        # over before the last agent ran.
        took = self.now()
        self.t0 = time.monotonic()
        # Deaths while the agents started, on the schedule's clock (before its zero).
        self.faults = [(t - took, w) for t, w in self.faults]
        for srv in self.servers:
            srv.deaths = [(t - took, c) for t, c in srv.deaths]
        self.log("schedule starts; the agents took %.1f s to start" % took)
        plan, end = self.schedule()
        self.plan = list(plan)
        with open(os.path.join(self.a.out, "schedule.txt"), "w") as f:
            for t, what, i in plan:
                f.write("%.1f %s %s\n" % (t, what, ADDRS[i]))
            f.write("%.1f end\n" % end)
        w = open(os.path.join(self.a.out, "samples.csv"), "w")
        w.write("t_s,up0,up1,rps0,rps1,cpu0_pct,cpu1_pct,conns0,conns1,newconn0_ps,newconn1_ps,delay_p50_s,"
                "delay_p99_s,agents_alive,rss_sum_kib,rss_max_kib,agents_cpu_pct,newconn_all_ps,newconn_peak_1s,srv_errs\n")
        hz = os.sysconf("SC_CLK_TCK")
        last = {"t": self.now(), "lines": [0, 0], "cpu": [0, 0], "acpu": 0, "pos": [0, 0], "opens": passive_opens(),
                "seen": [0, 0], "peak1s": 0}
        last["opens1s"], last["t1s"] = last["opens"], last["t"]
        for s in self.servers:
            s.errors()
        next_sample, next_look = 10.0, 1.0
        while self.now() < end:
            while plan and plan[0][0] <= self.now():
                _, what, i = plan.pop(0)
                srv = self.servers[i]
                srv.stop() if what == "stop" else srv.start()
                self.faults.append((self.now(), "%s %s" % (what, ADDRS[i])))
                self.log("%s %s" % (what, ADDRS[i]))
            self.watch_servers()
            if self.now() >= next_look:
                next_look += 1
                for s, p in zip(self.servers, peers(self.servers)):
                    s.look(p)
                # Per second of the time between two looks: this loop may be late on a loaded machine.
                opens, t = passive_opens(), self.now()
                last["peak1s"] = max(last["peak1s"], (opens - last["opens1s"]) / max(t - last["t1s"], 1.0))
                last["opens1s"], last["t1s"] = opens, t
            if self.now() >= next_sample:
                next_sample += 10
                self.sample(w, last, hz)
            time.sleep(0.2)
        w.close()

    def sample(self, w, last, hz):
        now = self.now()
        dt = max(now - last["t"], 1e-3)
        row = [round(now)] + [int(s.up()) for s in self.servers]
        lines = [s.lines for s in self.servers]
        row += ["%.1f" % ((lines[i] - last["lines"][i]) / dt) for i in range(2)]
        cpu = [s.cpu() for s in self.servers]
        row += ["%.1f" % (max(0, cpu[i] - last["cpu"][i]) * 100.0 / hz / dt) for i in range(2)]
        row += [len(s.conns) for s in self.servers]
        # Per server, the sessions seen at the looks once a second (a session shorter than that can slip
        # between two); the kernel's count of accepted connections is exact but counts both together.
        row += ["%.2f" % ((s.seen_new - last["seen"][i]) / dt) for i, s in enumerate(self.servers)]
        seen = [s.seen_new for s in self.servers]
        opens = passive_opens()
        # Delay from a result's own time to its arrival, over the lines of this interval.
        delays = []
        for i, s in enumerate(self.servers):
            with s.lock:
                s.received.flush()
            with open(s.received.name) as f:
                f.seek(last["pos"][i])
                for line in f:
                    m = re.match(r"^(\d+\.\d+) \[(\d+)\]", line)
                    if m:
                        delays.append(float(m.group(1)) - int(m.group(2)))
                last["pos"][i] = f.tell()
        delays.sort()
        p50 = "%.1f" % statistics.median(delays) if delays else ""
        p99 = "%.1f" % delays[min(len(delays) - 1, int(len(delays) * 0.99))] if delays else ""
        alive = [p for _, p in self.agents if p.poll() is None]
        rss = [rss_kib(p.pid) for p in alive]
        acpu = 0
        for p in alive:
            try:
                st = proc_stat(p.pid)
                acpu += int(st[11]) + int(st[12]) + int(st[13]) + int(st[14])
            except (OSError, IndexError, ValueError):
                pass
        row += [p50, p99, len(alive), sum(rss), max(rss) if rss else 0,
                "%.1f" % (max(0, acpu - last["acpu"]) * 100.0 / hz / dt),
                "%.2f" % ((opens - last["opens"]) / dt), "%.1f" % last["peak1s"], sum(s.errors() for s in self.servers)]
        last.update(t=now, lines=lines, cpu=cpu, acpu=acpu, opens=opens, seen=seen, peak1s=0)
        w.write(",".join(str(x) for x in row) + "\n")
        w.flush()

    def stop(self):
        for _, p in self.agents:
            if p.poll() is None:
                p.terminate()
        for _, p in self.agents:
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        time.sleep(1)
        for s in self.servers:
            s.stop()
        time.sleep(0.5)
        for s in self.servers:
            with s.lock:
                s.received.flush()

    def verdict(self):
        rx = re.compile(r"^\d+\.\d+ \[\d+\] PROCESS_SERVICE_CHECK_RESULT;(fleet-\d+);([^;]+);\d+;seq=(\d+) ")
        got = {}
        for s in self.servers:
            with open(s.received.name) as f:
                for line in f:
                    m = rx.match(line)
                    if m:
                        got.setdefault((m.group(1), m.group(2)), []).append((float(line.split()[0]),
                                                                             int(m.group(3))))
        rows, tot = [], {"made": 0, "delivered": 0, "lost": 0, "repeated": 0, "out_of_order": 0}
        for i, (d, p) in enumerate(self.agents):
            host = "fleet-%04d" % i
            made = {}
            try:
                with open(os.path.join(d, "made.log")) as f:
                    for line in f:
                        q = line.split()
                        if len(q) >= 2:
                            made.setdefault(q[0], set()).add(int(q[1]))
            except OSError:
                pass
            queued = {}
            try:
                db = sqlite3.connect("file:%s/spool-parent/spool/spool.db?mode=ro" % d, uri=True)
                for (line,) in db.execute("SELECT line FROM result"):
                    line = line.decode(errors="replace") if isinstance(line, bytes) else line
                    m = re.search(r";([^;]+);\d+;seq=(\d+) ", line)
                    if m:
                        queued.setdefault(m.group(1), set()).add(int(m.group(2)))
                db.close()
            except sqlite3.Error:
                pass
            for name in sorted(made):
                arr = sorted(got.get((host, name), []))
                seqs = [x for _, x in arr]
                seen = set(seqs)
                # A run still in flight at the stop may be made and never sent: the last one is not lost.
                last = max(made[name])
                lost = len([x for x in made[name] if x not in seen and x not in queued.get(name, set())
                            and x != last])
                rep = len(seqs) - len(seen)
                ooo = sum(1 for k in range(1, len(seqs)) if seqs[k] < seqs[k - 1])
                r = {"agent": host, "check": name, "made": len(made[name]), "delivered": len(seen), "lost": lost,
                     "repeated": rep, "out_of_order": ooo}
                rows.append(r)
                for k in tot:
                    tot[k] += r[k]
        with open(os.path.join(self.a.out, "verdict.csv"), "w") as f:
            f.write("agent,check,made,delivered,lost,repeated,out_of_order\n")
            for r in rows:
                f.write("%(agent)s,%(check)s,%(made)d,%(delivered)d,%(lost)d,%(repeated)d,%(out_of_order)d\n" % r)
        died = [d for d, p in self.agents if p.returncode not in (0, -signal.SIGTERM)]
        return tot, died

    def summary(self, tot, died):
        rows = []
        with open(os.path.join(self.a.out, "samples.csv")) as f:
            hdr = next(f).strip().split(",")
            for line in f:
                rows.append(dict(zip(hdr, line.strip().split(","))))

        def col(k, pick=lambda r: True):
            return [float(r[k]) for r in rows if r.get(k) not in (None, "") and pick(r)]

        t1 = self.plan[0][0] if getattr(self, "plan", None) else float("inf")
        t4 = self.plan[-1][0] if getattr(self, "plan", None) else float("inf")
        # A normal interval: both servers up, before the first fault.
        normal = col("newconn_all_ps", lambda r: float(r["t_s"]) <= t1)
        back = [r for r in rows if t4 < float(r["t_s"]) <= t4 + 60]
        storm = max([float(r["newconn_all_ps"]) for r in back] or [0])
        normal1 = col("newconn_peak_1s", lambda r: float(r["t_s"]) <= t1)
        storm1 = max([float(r["newconn_peak_1s"]) for r in back] or [0])
        late = [r for r in rows if float(r["t_s"]) > t4 and r["delay_p99_s"] not in ("", None)]
        fresh = next((float(r["t_s"]) - t4 for r in late if float(r["delay_p99_s"]) <= 10), None)
        drain_errs = sum(int(r["srv_errs"]) for r in rows if float(r["t_s"]) > t4)
        cpu = sum(col("cpu0_pct")) + sum(col("cpu1_pct"))
        res = sum(col("rps0")) + sum(col("rps1"))
        lines = [
            "agents %d, checks each %d every minute + %d every 10 s, KeepAlive %s, scale %s, seed %s" %
            (self.a.agents, SLOW, FAST, self.a.keepalive or "off", self.a.scale, self.a.seed),
            "results: made %(made)d, delivered %(delivered)d, lost %(lost)d, repeated %(repeated)d, "
            "out of order %(out_of_order)d" % tot,
            "agents that died by themselves: %d" % len(died),
            "servers that died by themselves: %s" % ("; ".join(
                "%s at %.0f s (exit status %s)" % (s.addr, t, c) for s in self.servers for t, c in s.deaths) or "none"),
            "results/s at the servers: median %.1f, peak %.1f" % (
                statistics.median([a + b for a, b in zip(col("rps0"), col("rps1"))] or [0]),
                max([a + b for a, b in zip(col("rps0"), col("rps1"))] or [0])),
            "new connections/s (accepted, both servers): normal (before the first fault) median %.2f, most %.2f; "
            "in the minute after both came back at most %.2f (%.1f x the median, %.1f x the most)" % (
                statistics.median(normal or [0]), max(normal or [0]), storm,
                storm / statistics.median(normal) if normal and statistics.median(normal) else 0,
                storm / max(normal) if normal and max(normal) else 0),
            "new connections in the busiest second: normal 10 s intervals median %.0f, most %.0f; in the minute "
            "after both came back %.0f (%.1f x the normal most)" % (
                statistics.median(normal1 or [0]), max(normal1 or [0]), storm1,
                storm1 / max(normal1) if normal1 and max(normal1) else 0),
            "backlog after both came back: every arriving result's delay at most 10 s (p99 of an interval) "
            "%s after the return" % ("%.0f s" % fresh if fresh is not None else "never"),
            "the servers' error and warning lines after both came back: %d; over the run: %s" % (
                drain_errs, "; ".join("%d x %s" % (n, t.decode(errors="replace"))
                                      for s in self.servers for t, n in sorted(s.err_texts.items())) or "none"),
            "servers' CPU per result: %.3f ms" % (cpu * 10 / res if res else 0),
            "delivery delay p50 (median of samples) %.1f s, p99 (worst sample) %.1f s" % (
                statistics.median(col("delay_p50_s") or [0]), max(col("delay_p99_s") or [0])),
            "agents' RSS: sum median %.0f KiB, one agent max %.0f KiB; agents' CPU median %.1f %%" % (
                statistics.median(col("rss_sum_kib") or [0]), max(col("rss_max_kib") or [0]),
                statistics.median(col("agents_cpu_pct") or [0])),
        ]
        with open(os.path.join(self.a.out, "summary.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")
        for line in lines:
            print(line)

    def plot(self):
        marks = "".join('set arrow from %.0f, graph 0 to %.0f, graph 1 nohead lc rgb "red" dt 2\n'
                        'set label "%s" at %.0f, graph 0.95 rotate left font ",8"\n' % (t, t, w, t)
                        for t, w in self.faults)
        gp = ('set terminal pngcairo size 1200,900 noenhanced\nset output "%s/fleet.png"\nset datafile separator ","\n'
              'set key autotitle columnhead\nset multiplot layout 3,1\n%s'
              'set ylabel "results/s"\nplot "%s/samples.csv" using 1:4 with lines, "" using 1:5 with lines\n'
              'set ylabel "new conns/s"\nplot "%s/samples.csv" using 1:18 with lines, "" using 1:10 with lines, '
              '"" using 1:11 with lines\n'
              'set ylabel "delay s"\nset xlabel "s"\n'
              'plot "%s/samples.csv" using 1:12 with lines, "" using 1:13 with lines\nunset multiplot\n'
              % (self.a.out, marks, self.a.out, self.a.out, self.a.out))
        try:
            subprocess.run(["gnuplot"], input=gp.encode(), check=False, timeout=60)
        except (OSError, subprocess.TimeoutExpired) as e:
            self.log("no picture: %s" % e)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--check-exe", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--agents", type=int, default=1000)
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--keepalive", default="5s")
    ap.add_argument("--no-keepalive", action="store_true")
    ap.add_argument("--replay-rate", default="")
    ap.add_argument("--start-rate", type=float, default=25.0)
    a = ap.parse_args()
    if a.no_keepalive:
        a.keepalive = ""
    f = Fleet(a)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1) or (_ for _ in ()).throw(KeyboardInterrupt()))
    try:
        f.setup()
        f.run()
    except KeyboardInterrupt:
        f.log("interrupted: what was gathered is still judged")
    finally:
        f.stop()
    tot, died = f.verdict()
    f.summary(tot, died)
    f.plot()
    bad = tot["lost"] or tot["repeated"] or tot["out_of_order"] or died
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
