#!/usr/bin/python3
"""A Secret Service that never answers: it takes the name org.freedesktop.secrets on the bus
given as its argument, prints "ready", then prints the member of every method call it receives
("called GetAll") and leaves every call waiting for its answer. It ends with its bus."""
import sys

import dbus
import dbus.lowlevel
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    bus.request_name("org.freedesktop.secrets")

    def hold(connection, message):
        if isinstance(message, dbus.lowlevel.MethodCallMessage):
            print("called", message.get_member(), flush=True)
            return dbus.lowlevel.HANDLER_RESULT_HANDLED  # no answer, not even an error
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED

    bus.add_message_filter(hold)
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
