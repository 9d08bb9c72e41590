#!/usr/bin/env python3
# An IEC 60870-5-104 control centre that takes the station's spontaneous
# events and says which of them it confirmed, for the container check of
# what a stop of the gateway costs a centre. One line per event, written
# at once ("confirmed" or "unconfirmed", type, object address, the element's
# bytes in hex, its time tag in ms since 1970 UTC or -), so a caller that
# reads the output of a centre cut off with its machine still has every
# line the centre printed.
#
#   iec104-events-centre.py hold HOST PORT CONFIRM HOLD
#       acknowledges each I frame at once until it has caught up (an event
#       stamped after it connected) and CONFIRM more events came; then
#       acknowledges nothing more. Once HOLD live events came
#       unacknowledged (seconds after its last acknowledgement, at the
#       generator's pace) it prints "HOLDING" and reads on until the station
#       closes the connection or the centre is killed.
#   iec104-events-centre.py collect HOST PORT SINCE-MS SECONDS [ADDRESS ...]
#       acknowledges each I frame at once; ends when each object named, and
#       each it got an event of, has sent one with a time tag at or after
#       SINCE-MS (it caught up with the live values: the station sends each
#       kind in its order, digital inputs first), or after SECONDS.
#
# The connection is tried again for up to 90 s: the station may still be
# starting. TESTFR is answered; an I frame is acknowledged with an S frame.
import calendar
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from iec104_apdu import ApduReader  # noqa: E402

mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])

# Bytes of one information element (after the object address) per type.
ELEMENT = {1: 1, 3: 1, 5: 2, 7: 5, 9: 3, 11: 3, 13: 5, 15: 5, 20: 5, 21: 2,
           30: 8, 31: 8, 32: 9, 33: 12, 34: 10, 35: 10, 36: 12, 37: 12, 70: 1}
TIME_TAGGED = {30, 31, 32, 33, 34, 35, 36, 37}
SPONTANEOUS = 3


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def cp56_ms(b):
    ms = b[0] | b[1] << 8
    minute, hour, day, month, year = b[2] & 0x3F, b[3] & 0x1F, b[4] & 0x1F, b[5] & 0x0F, 2000 + (b[6] & 0x7F)
    return calendar.timegm((year, month, day, hour, minute, 0)) * 1000 + ms


def events(asdu):
    """The (type, address, element hex, time ms or None) of a spontaneous
    monitoring ASDU; none for any other."""
    type_id, vsq, cause = asdu[0], asdu[1], asdu[2] & 0x3F
    if cause != SPONTANEOUS or type_id not in ELEMENT or type_id == 70:
        return []
    size, count, sequence = ELEMENT[type_id], vsq & 0x7F, vsq & 0x80
    out, at = [], 6
    address = None
    for n in range(count):
        if not sequence or n == 0:
            address = asdu[at] | asdu[at + 1] << 8 | asdu[at + 2] << 16
            at += 3
        else:
            address += 1
        element = asdu[at:at + size]
        at += size
        if len(element) != size:
            raise RuntimeError("short ASDU: %s" % asdu.hex(" "))
        when = cp56_ms(element[-7:]) if type_id in TIME_TAGGED else None
        out.append((type_id, address, element.hex(), when))
    return out


class Link:
    def __init__(self):
        deadline = time.monotonic() + 90
        while True:
            try:
                self.sock = socket.create_connection((host, port), timeout=5)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        self.received = 0
        self.reader = ApduReader(self.sock)

    def frame(self, deadline):
        """The next APDU; None at the deadline; raises at the end of the
        connection."""
        return self.reader.frame(deadline, time.monotonic)

    def start(self):
        self.sock.sendall(bytes.fromhex("68 04 07 00 00 00"))

    def acknowledge(self):
        self.sock.sendall(bytes.fromhex("68 04 01 00") + struct.pack("<H", self.received << 1))

    def next_events(self, deadline, acknowledge):
        """The events of the next I frame (acknowledged or not); None at
        the deadline."""
        while True:
            apdu = self.frame(deadline)
            if apdu is None:
                return None
            control = apdu[2]
            if control & 0x01 == 0:
                self.received = (self.received + 1) % 32768
                if acknowledge:
                    self.acknowledge()
                return events(apdu[6:])
            if control == 0x43:
                self.sock.sendall(bytes.fromhex("68 04 83 00 00 00"))


def line(state, event):
    type_id, address, element, when = event
    return "%s %d %d %s %s" % (state, type_id, address, element, "-" if when is None else when)


def hold(confirm, holding):
    link = Link()
    started = int(time.time() * 1000)
    link.start()
    caught_up = False
    confirmed = unconfirmed = 0
    deadline = time.monotonic() + 600
    try:
        while time.monotonic() < deadline:
            acknowledge = not caught_up or confirmed < confirm
            got = link.next_events(deadline, acknowledge)
            if got is None:
                break
            for event in got:
                say(line("confirmed" if acknowledge else "unconfirmed", event))
            if acknowledge:
                if caught_up:
                    confirmed += len(got)
                caught_up = caught_up or any(e[3] is not None and e[3] >= started for e in got)
            else:
                before = unconfirmed
                unconfirmed += len(got)
                if before < holding <= unconfirmed:
                    say("HOLDING")
    except ConnectionError as e:
        say("END %s" % e)
        return 0
    say("END no end of the connection within 600 s")
    return 1


def collect(since, seconds, addresses):
    link = Link()
    link.start()
    waiting, caught_up = set(addresses), set()
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            got = link.next_events(deadline, True)
            if got is None:
                break
            for event in got:
                say(line("event", event))
                waiting.add(event[1])
                if event[3] is not None and event[3] >= since:
                    caught_up.add(event[1])
            if waiting and waiting <= caught_up:
                say("CAUGHT-UP")
                return 0
    except ConnectionError as e:
        say("END %s" % e)
        return 1
    say("END not caught up within %d s: objects %s" % (seconds, sorted(waiting - caught_up)))
    return 1


if mode == "hold":
    sys.exit(hold(int(sys.argv[4]), int(sys.argv[5])))
elif mode == "collect":
    sys.exit(collect(int(sys.argv[4]), int(sys.argv[5]), [int(a) for a in sys.argv[6:]]))
sys.exit("usage: iec104-events-centre.py hold HOST PORT CONFIRM HOLD | collect HOST PORT SINCE-MS SECONDS [ADDRESS ...]")
