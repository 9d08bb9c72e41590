#!/usr/bin/env python3
"""Runs the third plant end to end on this machine's loopback address.

  run.py --gw kavex-gw --setup kavex-setup --centre centre [--keep DIR]

Lays out a run tree in a temporary folder (or DIR), joins each serial line
of plant.toml to its peer through a socat pseudo-terminal pair, gives the
centre's port a free TCP port on 127.0.0.1, builds the plant with
kavex-setup (--listen 127.0.0.1 --log-only: nothing acts on this machine),
starts the relays' and the meter's simulators, kavex-gw and the centre's two
front-ends (lib60870-C clients at their defaults, k = 12, w = 8) and checks:

  - kavex-setup check passes; the gateway starts without WARN or ERROR;
  - a station interrogation gives every object its own value, good;
  - changes read by value, by relay event and from the meter reach the
    centre without being asked for;
  - a measurement that changes at every poll reaches the centre once and in
    order across three takeovers: the main front-end stops data transfer
    and the standby starts it at once; the main starts it again while the
    standby holds frames it has not confirmed (no STOPDT), and gets those
    first; the main's connection ends and the standby starts data transfer;
  - relay events sent during the takeovers reach the centre once, in order;
  - a relay switched off: its link state goes on and its values not
    topical, the others stay good; back on, every object its own value;
  - the gateway stops in order (exit 0) on SIGTERM.

Every wait is for a line of a peer or of the gateway's log, bounded only to
fail a run that hangs. Exit code 0 when every check passes.
"""
import argparse
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
WAIT = float(os.environ.get('THIRD_PLANT_WAIT', '120'))   # failure guard, s


class Peer:
    """A child process whose standard output lines are kept and awaited."""

    def __init__(self, name, args, log_dir, env=None, stdin=True):
        self.name = name
        self.lines = []
        self.cond = threading.Condition()
        self.out = open(os.path.join(log_dir, name + '.out'), 'w')
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                                     text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.rstrip('\n')
            self.out.write(line + '\n')
            self.out.flush()
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)      # end of output
            self.cond.notify_all()

    def send(self, line):
        self.proc.stdin.write(line + '\n')
        self.proc.stdin.flush()

    def wait_for(self, test, start=0, what=''):
        """Index of the first line from start on for which test(line) holds."""
        deadline = time.monotonic() + WAIT
        with self.cond:
            i = start
            while True:
                while i < len(self.lines):
                    if self.lines[i] is None:
                        raise Failure('%s ended while waiting for %s' % (self.name, what))
                    if test(self.lines[i]):
                        return i
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure('%s: no %s within %d s' % (self.name, what, WAIT))
                self.cond.wait(left)

    def mark(self):
        with self.cond:
            return len(self.lines)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class LogWatch:
    """Follows the gateway's log file."""

    def __init__(self, path):
        self.path = path

    def lines(self):
        try:
            with open(self.path, errors='replace') as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait_count(self, text, count, gw):
        deadline = time.monotonic() + WAIT
        while len([l for l in self.lines() if text in l]) < count:
            if gw.poll() is not None or time.monotonic() > deadline:
                raise Failure('no %d lines "%s" in the log' % (count, text))
            time.sleep(0.05)

    def wait_for(self, pattern, gw):
        deadline = time.monotonic() + WAIT
        rx = re.compile(pattern)
        while time.monotonic() < deadline:
            for line in self.lines():
                if rx.search(line):
                    return line
            if gw.poll() is not None:
                raise Failure('kavex-gw ended (exit %s) while waiting for "%s"' % (gw.returncode, pattern))
            # the log file has no change notification we could wait on
            # portably; a short poll is the event here
            time.sleep(0.05)
        raise Failure('no log line "%s" within %d s' % (pattern, WAIT))


class Failure(Exception):
    pass


def free_port():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return port


def pty_pair(tmp, name, procs):
    gw_end = os.path.join(tmp, name + '-gw')
    peer_end = os.path.join(tmp, name + '-peer')
    p = subprocess.Popen(['socat', 'pty,raw,echo=0,link=' + gw_end, 'pty,raw,echo=0,link=' + peer_end],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(p)
    deadline = time.monotonic() + WAIT
    while not (os.path.exists(gw_end) and os.path.exists(peer_end)):
        if p.poll() is not None or time.monotonic() > deadline:
            raise Failure('socat made no pseudo-terminal pair for ' + name)
        time.sleep(0.01)
    return gw_end, peer_end


def rewrite_plant(text, spa_dev, meter_dev, port):
    """The plant as written for the site, moved onto this machine: the serial
    devices become the pseudo-terminals, the centre's port a free one, and
    its clients the loopback address."""
    text = text.replace('device = "/dev/ttyS1"', 'device = "%s"' % spa_dev)
    text = text.replace('device = "/dev/ttyS2"', 'device = "%s"' % meter_dev)
    text = text.replace('tcp-port = 2404', 'tcp-port = %d' % port)
    text = text.replace('client-mask = "10.2.0.0"', 'client-mask = "127.0.0.1"')
    return text


# What a station interrogation must give: address -> (IEC type, value).
# Every object has a value of its own at its device.
EXPECTED = {
    1001: (1, '0'), 1101: (13, '11.5'), 1102: (13, '12.25'), 1201: (15, '1015'),
    1401: (1, '1'), 1402: (1, '0'),
    2001: (1, '0'), 2101: (13, '21.5'), 2102: (13, '22.75'), 2201: (15, '2015'),
    2401: (1, '0'), 2402: (3, '2'), 2403: (1, '1'),
    3001: (1, '0'), 3101: (13, '231.4'), 3201: (15, '12345'), 3202: (15, '789'),
}


def parse_asdu(line):
    # "A asdu TYPE COT IOA VALUE QUALITY TIME_MS"
    w = line.split()
    if len(w) != 8 or w[1] != 'asdu':
        return None
    return {'fe': w[0], 'type': int(w[2]), 'cot': int(w[3]), 'ioa': int(w[4]), 'value': w[5],
            'quality': int(w[6]), 'time': int(w[7])}


class Run:
    def __init__(self, args):
        self.args = args
        self.checks = []
        self.procs = []
        self.peers = []

    def check(self, name, ok, detail=''):
        self.checks.append((name, ok, detail))
        print('%-4s %s%s' % ('ok' if ok else 'FAIL', name, (': ' + detail) if detail else ''), flush=True)
        return ok

    def start(self, tmp):
        spa_gw, spa_peer = pty_pair(tmp, 'spa', self.procs)
        meter_gw, meter_peer = pty_pair(tmp, 'meter', self.procs)
        self.port = free_port()
        with open(os.path.join(HERE, 'plant.toml')) as f:
            plant = rewrite_plant(f.read(), spa_gw, meter_gw, self.port)
        plant_path = os.path.join(tmp, 'plant.toml')
        with open(plant_path, 'w') as f:
            f.write(plant)
        check = subprocess.run([self.args.setup, 'check', plant_path], capture_output=True, text=True)
        self.check('kavex-setup check passes', check.returncode == 0, check.stderr.strip()[:300])
        run_dir = os.path.join(tmp, 'run')
        build = subprocess.run([self.args.setup, 'build', plant_path, '--run-dir', run_dir,
                                '--listen', '127.0.0.1', '--log-only'], capture_output=True, text=True)
        if build.returncode != 0:
            raise Failure('kavex-setup build: ' + build.stderr)
        if self.args.debug:
            # the log configuration is the user's to change: every line
            conf = os.path.join(run_dir, 'log-conf.xml')
            with open(conf) as f:
                text = f.read()
            with open(conf, 'w') as f:
                f.write(text.replace('<priority value="info"/>', '<priority value="debug"/>'))

        self.spa = Peer('spa-relays', [sys.executable, os.path.join(HERE, 'spa_relays.py'), spa_peer], tmp)
        self.meter = Peer('meter', [sys.executable, os.path.join(HERE, 'meter.py'), meter_peer], tmp)
        self.peers += [self.spa, self.meter]
        self.spa.wait_for(lambda l: l == 'ready', what='ready')
        self.meter.wait_for(lambda l: l == 'ready', what='ready')

        env = dict(os.environ)
        # log4cxx (not built with the sanitizer) frees its appenders with a
        # sized delete of another size; that is no fault of the gateway
        asan = env.get('ASAN_OPTIONS', '')
        if 'new_delete_type_mismatch' not in asan:
            env['ASAN_OPTIONS'] = (asan + ':' if asan else '') + 'new_delete_type_mismatch=0'
        self.gw_out = open(os.path.join(tmp, 'kavex-gw.out'), 'w')
        self.gw = subprocess.Popen([self.args.gw, '-c', os.path.join(run_dir, 'kavex-gw.conf')],
                                   stdout=self.gw_out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   env=env)
        self.log = LogWatch(os.path.join(run_dir, 'var', 'log', 'kavex-gw.log'))
        self.log.wait_for(r'Listening on 127\.0\.0\.1:%d' % self.port, self.gw)

        self.centre = Peer('centre', [self.args.centre, '127.0.0.1', str(self.port)], tmp)
        self.peers.append(self.centre)

    # ---- centre helpers ----
    def asdus(self, fe=None, start=0, end=None):
        with self.centre.cond:
            lines = list(self.centre.lines[start:end])
        out = []
        for line in lines:
            if line is None:
                continue
            a = parse_asdu(line)
            if a and (fe is None or a['fe'] == fe):
                out.append(a)
        return out

    def wait_centre(self, pattern, start=0):
        rx = re.compile(pattern)
        return self.centre.wait_for(lambda l: rx.search(l) is not None, start, what='"%s"' % pattern)

    def wait_value(self, fe, ioa, value, start=0, cot=3):
        def test(line):
            a = parse_asdu(line)
            return a and a['fe'] == fe and a['ioa'] == ioa and a['value'] == value and a['cot'] == cot
        return self.centre.wait_for(test, start, what='%s: %d = %s' % (fe, ioa, value))

    def interrogate(self, fe):
        """A station interrogation, repeated while the gateway refuses it
        (it does until its channels are initialised); the index of its
        termination."""
        while True:
            mark = self.centre.mark()
            self.centre.send('gi ' + fe)
            i = self.wait_centre(r'^%s act 100 (7|10) ' % fe, mark)
            line = self.centre.lines[i]
            if line.endswith(' 0') and ' 7 ' in line:
                return mark, self.wait_centre(r'^%s act 100 10 ' % fe, i)
            # refused: wait until the gateway says it is initialised
            self.log.wait_for('Control centre, main and standby front-end - gateway initialized', self.gw)

    # ---- the trial ----
    def trial(self):
        c = self.centre
        c.send('connect A')
        self.wait_centre('^A connected')
        c.send('connect B')
        self.wait_centre('^B connected')
        c.send('startdt A')
        self.wait_centre('^A startdt-con')
        # both relays and the meter read once
        self.spa.wait_for(lambda l: l.startswith('value 1 '), what='a read of relay 1')
        self.spa.wait_for(lambda l: l.startswith('value 2 '), what='a read of relay 2')
        self.meter.wait_for(lambda l: l.startswith('readout'), what='a readout')
        # the first interrogation may come before every device has been
        # read once (values still invalid or not topical): it is asked again
        # after each further frame until every object is good
        deadline = time.monotonic() + WAIT
        while True:
            gi_start, gi_end = self.interrogate('A')
            got = {a['ioa']: a for a in self.asdus('A', gi_start, gi_end) if a['cot'] == 20}
            settled = all(ioa in got and got[ioa]['quality'] == 0 and (ioa % 1000 != 1 or got[ioa]['value'] == '0')
                          for ioa in EXPECTED)
            if settled or time.monotonic() > deadline:
                break
            self.centre.wait_for(lambda l: l.startswith('A asdu') and ' 3 ' in l, gi_end + 1,
                                 what='a change after the interrogation')
        wrong = []
        for ioa, (typ, value) in sorted(EXPECTED.items()):
            a = got.get(ioa)
            if a is None:
                wrong.append('%d missing' % ioa)
            elif a['type'] != typ or a['value'] != value or a['quality'] != 0:
                wrong.append('%d: type %d value %s quality 0x%x (expected type %d value %s, good)'
                             % (ioa, a['type'], a['value'], a['quality'], typ, value))
        extra = sorted(set(got) - set(EXPECTED))
        if extra:
            wrong.append('objects not in the plant: %s' % extra)
        self.check('interrogation: every object its own value, good', not wrong, '; '.join(wrong))
        bad = [l for l in self.log.lines() if re.search(r' (WARN|ERROR) ', l)]
        self.check('a correct start logs no WARN or ERROR', not bad, ' | '.join(bad[:3]))

        # changes without being asked for
        mark = c.mark()
        self.spa.send('set 1 2I1 0')
        self.spa.send('event 1 3 1')
        self.spa.send('event 2 3 2')
        self.spa.send('set 2 4I1 2')
        self.meter.send('set 2.8.0 0000790.9*kWh')
        results = []
        for ioa, value, what in ((1401, '0', 'value read'), (1402, '1', 'relay event E1'),
                                 (2403, '0', 'relay event E2'), (2402, '1', 'double point read'),
                                 (3202, '790', 'meter register')):
            try:
                self.wait_value('A', ioa, value, mark)
                results.append((what, True))
            except Failure as e:
                results.append((what + ' (' + str(e) + ')', False))
        self.check('changes reach the centre: ' + ', '.join(w for w, _ in results),
                   all(ok for _, ok in results), ', '.join(w for w, ok in results if not ok))

        self.takeovers()
        self.relay_off()

    def takeovers(self):
        c = self.centre
        ramp0 = 1000
        begin = c.mark()
        events = []            # the relay events sent, in order: value of 2403

        def toggle():
            value = '1' if (len(events) % 2 == 0) else '0'
            self.spa.send('event 2 3 %s' % ('1' if value == '1' else '2'))
            events.append(value)

        self.spa.send('ramp 1 0I1 %d' % ramp0)
        self.wait_value('A', 1101, str(ramp0 + 20), begin)
        toggle(); toggle(); toggle()
        # takeover 1: the main front-end stops data transfer, the standby
        # starts it at once; changes keep coming
        c.send('stopdt A')
        c.send('startdt B')
        i = self.wait_centre('^B startdt-con', begin)
        toggle()
        at1 = self.ramp_values('A', begin)[-1] if self.ramp_values('A', begin) else ramp0
        self.wait_ramp('B', at1 + 40, i)
        toggle(); toggle()
        self.wait_events(begin, events)
        # takeover 2: the main front-end takes data transfer back with a
        # STARTDT while the standby holds frames it has not confirmed (w = 8:
        # it confirms every 8 frames, else after t2 = 10 s); the changes are
        # held until it does, and go on at once with the STARTDT
        self.hold_unconfirmed('B', i)
        c.send('startdt A')
        self.spa.send('resume 1 0I1')
        j = self.wait_centre('^A startdt-con', i)
        toggle()
        at2 = max(self.ramp_values('B', begin) or [at1])
        self.wait_ramp('A', at2 + 40, j)
        toggle()
        self.wait_events(begin, events)
        # takeover 3: the main front-end's connection ends (lib60870-C
        # confirms what it got before it closes), the gateway sees it go,
        # and the standby starts data transfer while changes keep coming
        closes = len([l for l in self.log.lines() if 'Close connection' in l])
        c.send('close A')
        self.log.wait_count('Close connection', closes + 1, self.gw)
        c.send('startdt B')
        k = self.wait_centre('^B startdt-con', j)
        toggle()
        at3 = max(self.ramp_values('A', j) or [at2])
        self.wait_ramp('B', at3 + 40, k)
        toggle()
        # the ramp stops: its last value must arrive
        spa_mark = self.spa.mark()
        self.spa.send('set 1 0I1 11.5')
        last_served = self.last_ramp_served(spa_mark)
        self.wait_ramp('B', last_served, k)
        self.wait_value('B', 2403, events[-1], k)
        end = c.mark()
        self.judge_ramp(begin, end, ramp0, last_served)
        self.judge_events(begin, end, events)
        self.final_state = {2403: events[-1]}

    def relay_off(self):
        """Relay 2 stops answering and comes back: its link state and its
        objects' quality at the centre, then every object its own value."""
        c = self.centre
        mark = c.mark()
        c.send('connect A')            # the main front-end back, as standby
        self.wait_centre('^A connected', mark)
        mark = c.mark()
        t0 = time.monotonic()
        self.spa.send('mute 2')
        self.wait_value('B', 2001, '1', mark)
        removed = time.monotonic() - t0
        gi = self.interrogate('B')
        got = {a['ioa']: a for a in self.asdus('B', *gi) if a['cot'] == 20}
        relay2 = [ioa for ioa in EXPECTED if 2000 < ioa < 3000 and ioa != 2001]
        stale = [ioa for ioa in relay2 if ioa in got and got[ioa]['type'] != 15
                 and not got[ioa]['quality'] & 0xC0]
        others = [ioa for ioa in EXPECTED if not 2000 < ioa < 3000
                  and (ioa not in got or got[ioa]['quality'])]
        self.check('a relay switched off: its link state on after %.1f s, its values not topical, '
                   'the others good' % removed, not stale and not others,
                   'good though the relay is off: %s; not good: %s' % (stale, others))
        mark = c.mark()
        t0 = time.monotonic()
        self.spa.send('unmute 2')
        self.wait_value('B', 2001, '0', mark)
        back = time.monotonic() - t0
        # its objects are read again and come good unasked
        for ioa in sorted(EXPECTED):
            if 2000 < ioa < 3000 and ioa != 2001:
                self.centre.wait_for(lambda l, ioa=ioa: (lambda a: a and a['fe'] == 'B' and a['ioa'] == ioa
                                                         and a['cot'] == 3 and a['quality'] == 0)(parse_asdu(l)),
                                     mark, what='B: %d good again' % ioa)
        gi = self.interrogate('B')
        got = {a['ioa']: a for a in self.asdus('B', *gi) if a['cot'] == 20}
        expected = dict(EXPECTED)
        expected.update({1401: (1, '0'), 1402: (1, '1'), 2402: (3, '1'), 3202: (15, '790'),
                         2403: (1, self.final_state[2403])})
        wrong = ['%d: %s' % (ioa, (got[ioa]['value'], got[ioa]['quality']) if ioa in got else 'missing')
                 for ioa, (typ, value) in sorted(expected.items())
                 if ioa not in got or got[ioa]['value'] != value or got[ioa]['quality']]
        self.check('the relay back (after %.1f s): every object its own value on the standby front-end'
                   % back, not wrong, '; '.join(wrong))

    def events_seen(self, begin):
        # the relay's events on 2403 (time-tagged), each once: a repeat
        # carries the same time tag, a new event a later one
        got, keys = [], set()
        for a in self.asdus(None, begin):
            if a['ioa'] == 2403 and a['cot'] == 3:
                key = (a['time'], a['value'])
                if a['time'] and key in keys:
                    continue
                keys.add(key)
                got.append(a['value'])
        return got

    def wait_events(self, begin, events):
        """Waits until every relay event sent has reached the centre (no
        event frame is then on its way while the changes are held)."""
        while True:
            mark = self.centre.mark()
            if len(self.events_seen(begin)) >= len(events):
                return
            self.centre.wait_for(lambda l: True, mark, what='the relay events')

    def hold_unconfirmed(self, fe, start):
        """Pauses the ramp at a moment the front-end holds 1 to w - 1 frames
        it has not confirmed (so it sends no confirmation before t2); the
        ramp values among them."""
        while True:
            m = self.spa.mark()
            self.spa.send('pause 1 0I1')
            k = self.spa.wait_for(lambda l: l.startswith('paused 1 0I1 '), m, what='paused')
            value = int(self.spa.lines[k].split()[3])
            self.wait_ramp(fe, value, start)
            with self.centre.cond:
                lines = [l for l in self.centre.lines if l]
            ack, ns, frames = 0, None, []
            for n, line in enumerate(lines):
                w = line.split()
                if w[0] != fe:
                    continue
                if w[1] == 'ack':
                    ack = int(w[2])
                elif w[1] == 'i':
                    ns = int(w[2])
                elif n >= start and w[1] == 'asdu' and w[4] == '1101' and w[3] == '3':
                    frames.append((ns, int(float(w[5]))))
            unconfirmed = (ns + 1 - ack) % 32768 if ns is not None else 0
            # at w unconfirmed frames the front-end confirms them at once
            if 0 < unconfirmed < 8:
                return [v for n, v in frames if n is not None and n >= ack]
            m = self.centre.mark()
            self.spa.send('resume 1 0I1')
            self.centre.wait_for(lambda l: l.startswith(fe + ' i '), m, what=fe + ' I frame')

    def ramp_values(self, fe, start, end=None):
        return [int(float(a['value'])) for a in self.asdus(fe, start, end)
                if a['ioa'] == 1101 and a['cot'] == 3 and a['value'] != '11.5']

    def wait_ramp(self, fe, at_least, start):
        def test(line):
            a = parse_asdu(line)
            return (a and a['fe'] == fe and a['ioa'] == 1101 and a['cot'] == 3 and a['value'] != '11.5'
                    and int(float(a['value'])) >= at_least)
        return self.centre.wait_for(test, start, what='%s: 1101 >= %d' % (fe, at_least))

    def last_ramp_served(self, start):
        # the simulator's own record: the last ramp value it answered before
        # the ramp was replaced by the fixed value
        i = self.spa.wait_for(lambda l: l == 'value 1 0I1 11.5', start, what='the ramp stopped')
        with self.spa.cond:
            served = [int(l.split()[3]) for l in self.spa.lines[:i]
                      if l and l.startswith('value 1 0I1 ') and l.split()[3] != '11.5']
        return served[-1]

    def segments(self, begin, end):
        """The centre's lines from begin to end cut into data-transfer
        segments: (front-end, lines, unconfirmed NS at the next STARTDT)."""
        with self.centre.cond:
            lines = [l for l in self.centre.lines[begin:end] if l is not None]
        segs = []
        current = 'A'
        seg_lines = []
        last_ack = {'A': None, 'B': None}
        frame_ns = {'A': None, 'B': None}
        values_by_frame = {'A': [], 'B': []}
        # a front-end's confirmations from its STOPDT or close on race the
        # other's STARTDT (another connection), and one sent as it closes may
        # be lost with its connection (a reset drops what the gateway had not
        # read yet): only what it confirmed before counts as confirmed
        frozen = set()
        for line in lines:
            w = line.split()
            fe = w[0]
            if w[1:3] in (['cmd', 'close'], ['cmd', 'stopdt']):
                frozen.add(fe)
            elif w[1:3] == ['cmd', 'startdt']:
                frozen.discard(fe)
            if w[1:3] == ['cmd', 'startdt'] and fe != current:
                # what the giving-up front-end had not confirmed at the moment
                # the other asked for data transfer
                segs.append((current, seg_lines, last_ack[current], values_by_frame[current]))
                current = fe
                seg_lines = []
                values_by_frame[fe] = []
            if w[1] == 'ack' and fe not in frozen:
                last_ack[fe] = int(w[2])
            elif w[1] == 'i':
                frame_ns[fe] = int(w[2])
            a = parse_asdu(line)
            if a:
                seg_lines.append(a)
                if a['ioa'] == 1101 and a['cot'] == 3 and a['value'] != '11.5':
                    values_by_frame[fe].append((frame_ns[fe], int(float(a['value']))))
        segs.append((current, seg_lines, last_ack[current], values_by_frame[current]))
        return segs

    def judge_ramp(self, begin, end, ramp0, last_served):
        segs = self.segments(begin, end)
        problems = []
        seen = []
        prev = None
        for n, (fe, lines, ack, frames) in enumerate(segs):
            # values as received on this front-end, whether in its own turn
            # or late (sent before the other's STARTDT)
            values = [v for _, v in frames]
            for a, b in zip(values, values[1:]):
                if b != a + 1:
                    problems.append('%s (turn %d): %d then %d' % (fe, n + 1, a, b))
            if prev is not None and values:
                pfe, pack, pframes = prev
                unconfirmed = {v for ns, v in pframes if pack is None or ns is None or ns >= pack}
                repeated = [v for v in values if v in {x for _, x in pframes}]
                not_allowed = [v for v in repeated if v not in unconfirmed]
                if not_allowed:
                    problems.append('%s repeats %s which %s had confirmed' % (fe, not_allowed[:5], pfe))
                prev_last = pframes[-1][1] if pframes else None
                if prev_last is not None and values[0] > prev_last + 1:
                    problems.append('lost %d..%d between %s and %s' % (prev_last + 1, values[0] - 1, pfe, fe))
            prev = (fe, ack, frames)
            seen += values
        # what the giving-up front-end held unconfirmed comes first on the
        # other, in order, before anything newer
        # (the standby's frames not confirmed when the main sent STARTDT;
        # hold_unconfirmed made sure there were some)
        held = []
        if len(segs) > 2:
            _, _, ack, frames = segs[1]
            held = [v for ns, v in frames if ack is None or (ns is not None and ns >= ack)]
            again = [v for _, v in segs[2][3]][:len(held)]
            if again != held:
                problems.append('%s left %s unconfirmed; %s got first %s'
                                % (segs[1][0], held, segs[2][0], again))
        missing = sorted(set(range(ramp0, last_served + 1)) - set(seen))
        if missing:
            problems.append('never arrived: %s%s (%d values)' % (missing[:10], '...' if len(missing) > 10 else '',
                                                                  len(missing)))
        turns = ' -> '.join('%s %d' % (fe, len(frames)) for fe, _, _, frames in segs)
        self.check('takeovers at w = 8: every change once and in order (%d changes, %s; %d unconfirmed '
                   'sent again)' % (last_served - ramp0 + 1, turns, len(held)), not problems,
                   '; '.join(problems[:6]))

    def judge_events(self, begin, end, events):
        got = self.events_seen(begin)
        self.check('relay events across the takeovers: once and in order (%d)' % len(events),
                   got == events, 'sent %s, got %s' % (''.join(events), ''.join(got)))

    def stop(self):
        self.gw.send_signal(signal.SIGTERM)
        try:
            rc = self.gw.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.gw.kill()
            rc = 'none (killed)'
        self.check('kavex-gw stops in order on SIGTERM', rc == 0, 'exit %s' % rc)

    def cleanup(self):
        if getattr(self, 'gw', None) and self.gw.poll() is None:
            self.gw.kill()
            self.gw.wait()
        for p in self.peers:
            p.stop()
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--gw', required=True)
    ap.add_argument('--setup', required=True)
    ap.add_argument('--centre', required=True)
    ap.add_argument('--keep', help='run in this folder and keep it')
    ap.add_argument('--debug', action='store_true', help="the gateway logs at DEBUG")
    args = ap.parse_args()
    if args.keep:
        shutil.rmtree(args.keep, ignore_errors=True)
        os.makedirs(args.keep)
        tmp = args.keep
    else:
        tmp = tempfile.mkdtemp(prefix='third-plant-')
    run = Run(args)
    started = time.monotonic()
    try:
        run.start(tmp)
        run.trial()
        run.stop()
    except Failure as e:
        run.check('the trial ran to its end', False, str(e))
    finally:
        run.cleanup()
    passed = sum(1 for _, ok, _ in run.checks if ok)
    print('%d of %d checks passed in %.0f s; files in %s' % (passed, len(run.checks),
                                                           time.monotonic() - started, tmp))
    ok = passed == len(run.checks)
    if ok and not args.keep:
        shutil.rmtree(tmp, ignore_errors=True)
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
