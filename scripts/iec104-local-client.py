#!/usr/bin/env python3
# A local IEC 60870-5-104 client with no privilege, as any user of the
# machine could run one: connects to the gateway's controlled station,
# starts data transfer and sends, one at a time, a reset of the process with
# the private qualifiers 100 (reboot) and 102 (service address) and a clock
# synchronisation. Prints, for each command, the confirmation the station
# sent (positive, negative or none within the wait) and ends with 0 when
# every command got its confirmation; what the station then did is judged
# by the caller.
#
# With --resets, it sends only resets of the process, one per connection,
# with the qualifiers listed (e.g. 100,100,1).
#
#   iec104-local-client.py HOST PORT [ASDU-ADDRESS] [--resets Q,Q,...]
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from iec104_apdu import ApduReader  # noqa: E402

arguments = sys.argv[1:]
resets = None
if "--resets" in arguments:
    at = arguments.index("--resets")
    resets = [int(q) for q in arguments[at + 1].split(",")]
    del arguments[at:at + 2]
host, port = arguments[0], int(arguments[1])
asdu_address = int(arguments[2]) if len(arguments) > 2 else 1

C_RP_NA_1 = 105
C_CS_NA_1 = 103


def cp56(now):
    t = time.gmtime(now)
    ms = t.tm_sec * 1000 + int((now % 1) * 1000)
    return struct.pack("<HBBBBB", ms, t.tm_min, t.tm_hour, t.tm_mday | (t.tm_wday + 1) << 5,
                       t.tm_mon, t.tm_year % 100)


class Station:
    def __init__(self):
        self.sock = socket.create_connection((host, port), timeout=5)
        self.sent = 0
        self.received = 0
        self.reader = ApduReader(self.sock)

    def frame(self, deadline):
        return self.reader.frame(deadline, time.monotonic)

    def start(self):
        self.sock.sendall(bytes.fromhex("68 04 07 00 00 00"))
        deadline = time.monotonic() + 5
        while True:
            apdu = self.frame(deadline)
            if apdu is None:
                raise RuntimeError("no STARTDT confirmation")
            if apdu[2] == 0x0B:
                return

    def send(self, asdu):
        control = struct.pack("<HH", self.sent << 1, self.received << 1)
        self.sock.sendall(bytes([0x68, 4 + len(asdu)]) + control + asdu)
        self.sent = (self.sent + 1) % 32768

    def confirmation(self, type_id, wait):
        """The cause octet of the station's ACTCON of type_id, or None."""
        deadline = time.monotonic() + wait
        while True:
            try:
                apdu = self.frame(deadline)
            except ConnectionError:
                return None
            if apdu is None:
                return None
            if apdu[2] & 0x01 == 0:
                self.received = (self.received + 1) % 32768
                # Acknowledge every I frame at once: an impatient centre.
                self.sock.sendall(bytes.fromhex("68 04 01 00") + struct.pack("<H", self.received << 1))
                asdu = apdu[6:]
                if asdu[0] == type_id and asdu[2] & 0x3F in (7, 10):
                    return asdu[2]
            elif apdu[2] == 0x43:
                self.sock.sendall(bytes.fromhex("68 04 83 00 00 00"))


def asdu(type_id, element):
    return bytes([type_id, 0x01, 0x06, 0x00]) + struct.pack("<H", asdu_address) + b"\x00\x00\x00" + element


commands = [
    ("C_RP_NA_1 qualifier 100 (reboot)", C_RP_NA_1, bytes([100])),
    ("C_RP_NA_1 qualifier 102 (service address)", C_RP_NA_1, bytes([102])),
    ("C_CS_NA_1 (clock synchronisation, one hour ahead)", C_CS_NA_1, cp56(time.time() + 3600)),
]
if resets is not None:
    commands = [("C_RP_NA_1 qualifier %d" % q, C_RP_NA_1, bytes([q])) for q in resets]
all_confirmed = True
for name, type_id, element in commands:
    station = Station()
    station.start()
    station.send(asdu(type_id, element))
    cause = station.confirmation(type_id, 5)
    if cause is None:
        print("%s: no confirmation" % name)
        all_confirmed = False
    else:
        print("%s: %s confirmation (cause 0x%02x)" % (name, "negative" if cause & 0x40 else "positive", cause))
    station.sock.close()
sys.exit(0 if all_confirmed else 1)
