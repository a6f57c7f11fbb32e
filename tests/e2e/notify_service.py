#!/usr/bin/python3
"""A desktop notification service for tests: owns org.freedesktop.Notifications on the session bus
and appends every Notify call as one JSON line (app name, icon, summary, body, timeout and the
urgency hint, 0 low, 1 normal, 2 critical, or null when not sent) to the file named by its
argument. Prints "ready" once the name is owned. Like the desktop's servers it announces
"body-markup": bodies are markup, so a sender must escape "&", "<" and ">" in plain text."""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"


class Notifications(dbus.service.Object):
    def __init__(self, bus, log_path):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.log_path = log_path
        self.next_id = 1

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        urgency = int(hints["urgency"]) if "urgency" in hints else None
        with open(self.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps({"app": str(app_name), "icon": str(icon), "summary": str(summary),
                                  "body": str(body), "timeout": int(timeout), "urgency": urgency}) + "\n")
        self.next_id += 1
        return self.next_id - 1

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup"]

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        pass

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("ob-test-notifications", "ombrelune", "1", "1.2")


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    service = Notifications(bus, sys.argv[1])
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, service


if __name__ == "__main__":
    main()
