#!/usr/bin/env python3
"""SPA-Bus relays on one serial line, for trying the third plant.

Answers a SPA-Bus master's requests on the serial device it is given (a
pseudo-terminal, or a real RS-485 adapter) for the relays of the plant:

  >{slave}R{channel}{category}{number}:{cs}\\r   read one data item
  >{slave}RL:{cs}\\r                              read the latest events
  >{slave}RB:{cs}\\r                              read the same events again
  >{slave}W...:{cs}\\r                            write (acknowledged)
  >900W...                                       broadcast (never answered)

An answer is LF "<{slave}D:{data}:{cs}" CR LF (or "<{slave}A:" for a write,
"<{slave}N:" for an item the relay does not have). The checksum is the XOR
of every character from '<' or '>' to the last colon, as two hexadecimal
digits; "XX" in a request is taken without a check. Several values (a read
of "0I1/2") and several events ("12.345 3E1/12.360 3E2", each the second and
millisecond within the minute, the channel, E and the event code) are
separated by '/'.

Commands on standard input, one a line:
  set SLAVE ITEM VALUE     e.g. "set 1 2I1 1": the value a read gets
  event SLAVE CH CODE      e.g. "event 2 3 1": event 3E1 goes into the
                           relay's event buffer (read with L); codes 1
                           and 2 also set item 3O1 to 1 and 0
  ramp SLAVE ITEM START    each read of ITEM returns START, START+1, ...
  pause SLAVE ITEM         the ramp stays at its last value (answers
                           "paused SLAVE ITEM VALUE"); resume SLAVE ITEM
  mute SLAVE / unmute SLAVE  stop and resume answering
SPA_TRACE=1 writes every request and answer, SPA_DELAY=SECONDS answers late,
SPA_TWICE=SECONDS sends each answer twice, the second that much later,
SPA_LATE=SECONDS with SPA_LATE_EVERY=N answers every Nth value read that
late (past the master's polling timeout: it asks again).
A read asked again at once (the same request as the relay's last one, the
master's retry after a late answer) gets the same values, even where a
command changed them in between: a ramp moves on at the next poll, not at a
retry, and the value the master takes is the one it got first.
Every answer served is written to standard output as one line:
  "value SLAVE ITEM VALUE" or "events SLAVE EVENTS", and "ready" once the
line is open.
"""
import os
import re
import select
import sys
import termios
import time
import tty

TRACE = os.environ.get('SPA_TRACE') == '1'
DELAY = float(os.environ.get('SPA_DELAY', '0'))
TWICE = float(os.environ.get('SPA_TWICE', '0'))
LATE = float(os.environ.get('SPA_LATE', '0'))
LATE_EVERY = int(os.environ.get('SPA_LATE_EVERY', '0'))
_value_reads = [0]


def checksum(text):
    cs = 0
    for ch in text.encode('ascii'):
        cs ^= ch
    return '%02X' % cs


class Relay:
    def __init__(self, slave, items):
        self.slave = slave
        self.items = dict(items)
        self.ramps = {}
        self.paused = set()
        self.events = []          # not yet read
        self.last_events = []     # what the last L answered (for B)
        self.muted = False
        # the last request and, for a value read, the values it got
        self.last_request = None
        self.last_values = None


def plant_relays():
    return {
        1: Relay(1, {'0I1': '11.5', '0I2': '12.25', '0I5': '1015',
                     '2I1': '1', '3O1': '0'}),
        2: Relay(2, {'0I1': '21.5', '0I3': '22.75', '0I5': '2015',
                     '2I1': '0', '4I1': '1', '3O1': '1'}),
    }


_last_event_ms = [0]


def event_time():
    # seconds and milliseconds within the minute; two events never share a
    # millisecond, so a centre can tell a repeated event from a new one
    ms = max(int(time.time() * 1000), _last_event_ms[0] + 1)
    _last_event_ms[0] = ms
    return '%06.3f' % ((ms % 60000) / 1000.0)


def out(line):
    sys.stdout.write(line + '\n')
    sys.stdout.flush()


def read_item(relay, item):
    if item in relay.ramps and item in relay.paused:
        value = str(relay.ramps[item] - 1)
    elif item in relay.ramps:
        value = str(relay.ramps[item])
        relay.ramps[item] += 1
    else:
        value = relay.items[item]
    out('value %d %s %s' % (relay.slave, item, value))
    return value


def is_event_read(body):
    # the event reads come with or without a channel ("RL", "R0L")
    request = body.split(':')[0]
    return request.lstrip('R0') in ('L', 'B') and request.startswith('R')


def answer(relay, body):
    """The answer to one request body (between the slave number and the
    checksum), or None when the relay stays silent."""
    if relay.muted:
        return None
    repeated = body == relay.last_request
    relay.last_request = body
    values, relay.last_values = relay.last_values, None
    if is_event_read(body):
        if body.split(':')[0].endswith('L'):
            relay.last_events = relay.events
            relay.events = []
        data = '/'.join(relay.last_events)
        out('events %d %s' % (relay.slave, ' '.join(relay.last_events) or '-'))
        return 'D:' + data + ':' if data else 'D:'
    if body.startswith('W'):
        out('write %d %s' % (relay.slave, body))
        return 'A:'
    if body.startswith('R'):
        # "R0I1" one item, "R0I1/3" the items 0I1 to 0I3, answered as
        # "v1/v2/v3"
        m = re.match(r'R(\d*)([A-Z])(\d+)(?:/(\d+))?:$', body)
        if m:
            first = int(m.group(3))
            last = int(m.group(4) or first)
            items = ['%s%s%d' % (m.group(1), m.group(2), n) for n in range(first, last + 1)]
            if all(item in relay.items or item in relay.ramps for item in items):
                if repeated and values is not None:
                    # the master's retry: the same reading again
                    for item, value in zip(items, values):
                        out('value %d %s %s' % (relay.slave, item, value))
                else:
                    values = [read_item(relay, item) for item in items]
                relay.last_values = values
                return 'D:' + '/'.join(values) + ':'
    out('unknown %d %s' % (relay.slave, body))
    return 'N:'


def command(relays, line):
    words = line.split()
    if not words:
        return
    relay = relays.get(int(words[1])) if len(words) > 1 else None
    if relay is None:
        return
    if words[0] == 'set':
        relay.items[words[2]] = words[3]
        relay.ramps.pop(words[2], None)
    elif words[0] == 'event':
        relay.events.append('%s %sE%s' % (event_time(), words[2], words[3]))
        # events 1 and 2 set and clear the channel's output 1, which a read
        # of "{channel}O1" then gives
        if words[3] in ('1', '2'):
            relay.items['%sO1' % words[2]] = '1' if words[3] == '1' else '0'
    elif words[0] == 'ramp':
        relay.ramps[words[2]] = int(words[3])
        relay.paused.discard(words[2])
    elif words[0] == 'pause':
        relay.paused.add(words[2])
        out('paused %d %s %d' % (relay.slave, words[2], relay.ramps[words[2]] - 1))
    elif words[0] == 'resume':
        relay.paused.discard(words[2])
    elif words[0] == 'mute':
        relay.muted = True
    elif words[0] == 'unmute':
        relay.muted = False


def main():
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    relays = plant_relays()
    buf = b''
    stdin_buf = b''
    out('ready')
    while True:
        ready, _, _ = select.select([fd, sys.stdin.fileno()], [], [])
        if sys.stdin.fileno() in ready:
            chunk = os.read(sys.stdin.fileno(), 4096)
            if not chunk:
                return
            stdin_buf += chunk
            while b'\n' in stdin_buf:
                line, stdin_buf = stdin_buf.split(b'\n', 1)
                command(relays, line.decode())
        if fd in ready:
            buf += os.read(fd, 4096)
            while b'\r' in buf:
                frame, buf = buf.split(b'\r', 1)
                start = frame.rfind(b'>')
                if start < 0:
                    continue
                text = frame[start:].decode('ascii', 'replace')
                serve(fd, relays, text)


def serve(fd, relays, text):
    # ">1R0I1:CS": slave number, body, checksum over everything up to the
    # last colon
    if len(text) < 4 or text[-3] != ':':
        return
    cs = text[-2:]
    if cs != 'XX' and cs.upper() != checksum(text[:-2]):
        out('bad-checksum %s' % text)
        return
    i = 1
    while i < len(text) and text[i].isdigit():
        i += 1
    if i == 1:
        return
    slave = int(text[1:i])
    relay = relays.get(slave)
    if relay is None:          # another slave's request, or the broadcast 900
        return
    body = text[i:-2]
    reply = answer(relay, body)
    if reply is None:
        return
    head = '<%d%s' % (slave, reply)
    frame = '\n' + head + checksum(head) + '\r\n'
    if TRACE:
        out('trace %r -> %r' % (text, frame))
    if DELAY:
        time.sleep(DELAY)
    if LATE and LATE_EVERY and body.startswith('R') and not is_event_read(body):
        _value_reads[0] += 1
        if _value_reads[0] % LATE_EVERY == 0:
            time.sleep(LATE)
    if TWICE:
        # the same answer once more, a little later (an impolite relay)
        os.write(fd, frame.encode('ascii'))
        time.sleep(TWICE)
    os.write(fd, frame.encode('ascii'))


if __name__ == '__main__':
    main()
