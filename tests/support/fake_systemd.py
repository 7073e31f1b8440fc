#!/usr/bin/python3
"""A scripted systemd manager for tests, on the bus named by DBUS_SYSTEM_BUS_ADDRESS.

Usage: fake_systemd.py STATE_JSON RECORD_FILE

STATE_JSON maps unit names to their properties, e.g.
  {"units": {"ostrell.service": {"SubState": "running", "ActiveState": "active"}},
   "stop_delay": 0.3, "fail": {"StartUnit": "start refused"}}
Unknown units get the InvalidArgs error systemd gives for bad unit names.
Every StartUnit, StopUnit and Reload call (and GetAll with
"record_getall": true) is appended to RECORD_FILE as one
line ("StopUnit ostrell.service replace") before the reply is sent.
StopUnit makes a unit inactive (after stop_delay seconds), StartUnit running.
Prints "READY" on standard output once the name is owned.
"""
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

MANAGER_IFACE = "org.freedesktop.systemd1.Manager"
UNIT_IFACE = "org.freedesktop.systemd1.Unit"
UNIT_PREFIX = "/org/freedesktop/systemd1/unit"


class InvalidArgs(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.InvalidArgs"


class Failed(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.Failed"


def unescape(part):
    out, i = [], 0
    while i < len(part):
        if part[i] == "_" and i + 3 <= len(part):
            out.append(chr(int(part[i + 1:i + 3], 16)))
            i += 3
        else:
            out.append(part[i])
            i += 1
    return "".join(out)


class State:
    def __init__(self, path, record):
        with open(path) as f:
            cfg = json.load(f)
        self.units = cfg.get("units", {})
        self.stop_delay = float(cfg.get("stop_delay", 0))
        self.fail = cfg.get("fail", {})
        self.record_getall = bool(cfg.get("record_getall", False))
        self.record = record

    def note(self, line):
        with open(self.record, "a") as f:
            f.write(line + "\n")

    def check_fail(self, method):
        if method in self.fail:
            raise Failed(self.fail[method])


class Units(dbus.service.FallbackObject):
    def __init__(self, conn, state):
        super().__init__(conn, UNIT_PREFIX)
        self.state = state

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="s", out_signature="a{sv}",
                         rel_path_keyword="rel")
    def GetAll(self, iface, rel):
        name = unescape(rel.lstrip("/"))
        if self.state.record_getall:
            self.state.note("GetAll %s" % name)
        if name not in self.state.units:
            raise InvalidArgs("Unit name %s is neither a valid invocation ID nor unit name." % name)
        props = {"Id": name, "Names": dbus.Array([name], signature="s"), "CanStart": True,
                 "ActiveEnterTimestamp": dbus.UInt64(0)}
        props.update(self.state.units[name])
        return dbus.Dictionary(props, signature="sv")


class Manager(dbus.service.Object):
    def __init__(self, conn, state):
        super().__init__(conn, "/org/freedesktop/systemd1")
        self.state = state
        self.jobs = 0

    def job(self):
        self.jobs += 1
        return dbus.ObjectPath("/org/freedesktop/systemd1/job/%d" % self.jobs)

    @dbus.service.method(MANAGER_IFACE, in_signature="ss", out_signature="o")
    def StartUnit(self, name, mode):
        self.state.note("StartUnit %s %s" % (name, mode))
        self.state.check_fail("StartUnit")
        self.state.units.setdefault(name, {}).update(SubState="running", ActiveState="active")
        return self.job()

    @dbus.service.method(MANAGER_IFACE, in_signature="ss", out_signature="o")
    def StopUnit(self, name, mode):
        self.state.note("StopUnit %s %s" % (name, mode))
        self.state.check_fail("StopUnit")
        unit = self.state.units.get(name)
        if unit is None or unit.get("LoadState") == "not-found":
            raise Failed("Unit %s not loaded." % name)

        def dead():
            unit.update(SubState="dead", ActiveState="inactive")
            return False

        if self.state.stop_delay > 0:
            unit.update(SubState="stop-sigterm", ActiveState="deactivating")
            GLib.timeout_add(int(self.state.stop_delay * 1000), dead)
        else:
            dead()
        return self.job()

    @dbus.service.method(MANAGER_IFACE, in_signature="", out_signature="")
    def Reload(self):
        self.state.note("Reload")
        self.state.check_fail("Reload")


def main():
    DBusGMainLoop(set_as_default=True)
    state = State(sys.argv[1], sys.argv[2])
    conn = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    name = dbus.service.BusName("org.freedesktop.systemd1", conn, do_not_queue=True)
    units = Units(conn, state)
    manager = Manager(conn, state)
    print("READY", flush=True)
    GLib.MainLoop().run()
    del name, units, manager


if __name__ == "__main__":
    main()
