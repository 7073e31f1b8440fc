#!/usr/bin/env python3
"""Debian's icinga2 in the foreground on a directory of a benchmark's own: a
CA and the node's certificate made here with openssl, its configuration, data,
logs and state under that directory (nothing under /etc/icinga2 or
/var/lib/icinga2), its API on 127.0.0.1. Shared by api_burst.sh (through the
command line below) and the soak (soak.py imports it).

    icinga2_core.py setup DIR NODE PORT [USER PASSWORD PERMISSIONS]...
        makes DIR/pki (ca.crt, ca.key, node.crt, node.key), the core's
        directories, and DIR/etc/icinga2.conf: the node's endpoint and zone,
        the API listener on 127.0.0.1:PORT, an ApiUser per USER with its
        PASSWORD and PERMISSIONS (a list in the core's language, e.g.
        '[ "*" ]'), then the objects read from standard input.
    icinga2_core.py argv DIR [SEVERITY]
        prints the daemon's command line, one argument a line.
"""
import os
import pwd
import grp
import shutil
import subprocess
import sys

BINARY = "/usr/sbin/icinga2"


def dsl(s):
    """A string literal of the core's language."""
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def make_pki(pki, node):
    os.makedirs(pki, mode=0o700, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def ssl(*args):
        subprocess.run(["openssl", *args], cwd=pki, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    ssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=bench-ca")
    with open(os.path.join(pki, "node.ext"), "w") as f:
        f.write("subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n" % node)
    ssl("req", "-new", *ec, "-keyout", "node.key", "-out", "node.csr", "-subj", "/CN=" + node)
    ssl("x509", "-req", "-in", "node.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-set_serial", "7", "-days", "2",
        "-out", "node.crt", "-extfile", "node.ext")


def setup(d, node, port, users, objects=""):
    """users: (name, password, permissions in the core's language)."""
    for sub in ("etc", "data/certs", "log", "cache", "spool", "run"):
        os.makedirs(os.path.join(d, sub), mode=0o700, exist_ok=True)
    make_pki(os.path.join(d, "pki"), node)
    certs = os.path.join(d, "data/certs")
    shutil.copy(os.path.join(d, "pki/ca.crt"), os.path.join(certs, "ca.crt"))
    shutil.copy(os.path.join(d, "pki/node.crt"), os.path.join(certs, node + ".crt"))
    shutil.copy(os.path.join(d, "pki/node.key"), os.path.join(certs, node + ".key"))
    text = ["const NodeName = %s" % dsl(node), 'const ZoneName = "master"', "object Endpoint NodeName { }",
            "object Zone ZoneName { endpoints = [ NodeName ] }",
            'object ApiListener "api" {\n  bind_host = "127.0.0.1"\n  bind_port = %d\n}' % port]
    for name, password, perms in users:
        text.append("object ApiUser %s { password = %s; permissions = %s }" % (dsl(name), dsl(password), perms))
    with open(os.path.join(d, "etc/icinga2.conf"), "w") as f:
        f.write("\n".join(text) + "\n" + objects)


def argv(d, severity="warning"):
    me, group = pwd.getpwuid(os.geteuid()).pw_name, grp.getgrgid(os.getegid()).gr_name
    return [BINARY, "daemon", "-c", os.path.join(d, "etc/icinga2.conf"), "-DConfigDir=%s/etc" % d,
            "-DDataDir=%s/data" % d, "-DLogDir=%s/log" % d, "-DCacheDir=%s/cache" % d, "-DSpoolDir=%s/spool" % d,
            "-DInitRunDir=%s/run" % d, "-DZonesDir=%s/etc/zones.d" % d, "-DRunAsUser=" + me,
            "-DRunAsGroup=" + group, "-x", severity]


def workers(pid):
    """The umbrella's children (the worker that does the work)."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def cpu_ticks(pid):
    """The core's CPU in clock ticks: the umbrella and its workers."""
    t = 0
    for p in [pid] + workers(pid):
        try:
            with open("/proc/%d/stat" % p) as f:
                rest = f.read().rsplit(")", 1)[1].split()
            t += int(rest[11]) + int(rest[12])
        except (OSError, IndexError, ValueError):
            pass
    return t


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "setup" and (len(sys.argv) - 5) % 3 == 0:
        rest = sys.argv[5:]
        users = [tuple(rest[i:i + 3]) for i in range(0, len(rest), 3)]
        setup(os.path.abspath(sys.argv[2]), sys.argv[3], int(sys.argv[4]), users, sys.stdin.read())
        return 0
    if len(sys.argv) in (3, 4) and sys.argv[1] == "argv":
        print("\n".join(argv(os.path.abspath(sys.argv[2]), *sys.argv[3:])))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
