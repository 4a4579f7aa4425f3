#!/usr/bin/python3
"""Live view of both hands from trackosc, using liblo (Debian: python3-liblo).

Prints one line per hand, position, trigger and pressed buttons, refreshed
in place on a terminal (or appended, a few times a second, when the output
is a pipe). Ctrl-C ends it.

    /usr/bin/python3 examples/python/listen.py [--port 7022] [--rate 10] [--updates N]
"""

import argparse
import signal
import sys
import time

try:
    import liblo
except ImportError:
    sys.exit("listen.py: error: the liblo module is missing (apt-get install python3-liblo)")

BUTTONS = "1234sbj"  # item letters of /<hand>/b/<item>


class OneLineParser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message}\n")


def positive_int(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}")
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be above 0: {text}")
    return value


def port_number(text):
    value = positive_int(text)
    if value > 65535:
        raise argparse.ArgumentTypeError(f"not a UDP port: {text}")
    return value


class Hands:
    """The latest values per hand, filled from the bundle's messages."""

    def __init__(self):
        self.pos = {h: [0.0, 0.0, 0.0] for h in "lr"}
        self.trigger = {h: 0 for h in "lr"}
        self.buttons = {h: dict.fromkeys(BUTTONS, 0) for h in "lr"}
        self.bundles = 0
        self.messages = 0

    def on_message(self, path, args, types, src):
        parts = path.split("/")  # "", hand, group, item
        if len(parts) != 4 or parts[1] not in self.pos or len(args) != 1:
            return
        hand, group, item = parts[1], parts[2], parts[3]
        value = args[0]
        self.messages += 1
        if group == "p" and item in "xyz":
            self.pos[hand]["xyz".index(item)] = value
        elif group == "t":
            self.trigger[hand] = value
        elif group == "b" and item in BUTTONS:
            self.buttons[hand][item] = value
        if path == "/r/2/2":  # the last message of every bundle
            self.bundles += 1

    def line(self, hand):
        x, y, z = self.pos[hand]
        pressed = "".join(b if self.buttons[hand][b] else "." for b in BUTTONS)
        name = "left " if hand == "l" else "right"
        return (f"{name}  pos {x:8.1f} {y:8.1f} {z:8.1f}  "
                f"trigger {self.trigger[hand]:3d}  buttons {pressed}")


def main():
    parser = OneLineParser(prog="listen.py", description="Show both hands from trackosc.")
    parser.add_argument("--port", type=port_number, default=7022, help="UDP port (default 7022)")
    parser.add_argument("--rate", type=positive_int, default=10, help="screen updates per second (default 10)")
    parser.add_argument("--updates", type=positive_int, help="stop after this many updates")
    args = parser.parse_args()

    hands = Hands()
    try:
        # IPv4 UDP, where trackosc sends.
        server = liblo.Server(args.port, liblo.UDP)
    except liblo.ServerError as e:
        sys.exit(f"listen.py: error: cannot listen on UDP port {args.port}: {e}")
    server.add_method(None, None, hands.on_message)

    live = sys.stdout.isatty()
    period = 1.0 / args.rate
    updates = 0
    # A KeyboardInterrupt raised inside liblo's callback would be swallowed
    # there, so Ctrl-C (and SIGTERM) only set a flag that the loop checks.
    stopping = []
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stopping.append(True))
    try:
        next_update = time.monotonic() + period
        while not stopping and (args.updates is None or updates < args.updates):
            server.recv(max(1, int((next_update - time.monotonic()) * 1000)))
            if time.monotonic() < next_update:
                continue
            next_update += period
            if hands.bundles == 0:
                continue
            if live and updates:
                sys.stdout.write("\x1b[2F")  # back to the start of the two lines
            sys.stdout.write(hands.line("l") + "\x1b[K\n" if live else hands.line("l") + "\n")
            sys.stdout.write(hands.line("r") + "\x1b[K\n" if live else hands.line("r") + "\n")
            sys.stdout.flush()
            updates += 1
    finally:
        server.free()
    return 0


if __name__ == "__main__":
    sys.exit(main())
