#!/usr/bin/env python3
"""An IEC 62056-21 meter in mode C (data readout), for trying the third plant.

On the serial device it is given it answers:
  "/?17!\\r\\n" (its address, or "/?!\\r\\n")  ->  "/KVX5THIRD-PLANT\\r\\n"
  ACK "0" Z "0" CR LF (data readout)         ->  STX readout "!" CR LF ETX BCC
with BCC the XOR of every byte after STX up to and including ETX. The
readout holds the registers below plus a few the plant does not read
(neighbours of its codes, to catch a match on a prefix).

Commands on standard input: "set CODE VALUE" (e.g. "set 1.8.0 0012346.0*kWh"),
"mute" and "unmute". Each readout served is written to standard output as
"readout N" (N counting from 1), "ready" once the line is open.
"""
import os
import select
import sys
import termios
import tty

ADDRESS = '17'
STX, ETX, ACK = 0x02, 0x03, 0x06


def registers():
    return {
        'F.F': '00000000',
        '0.9.1': '120000',
        '1.8.0': '0012345.6*kWh',
        '1.8.1': '0000111.1*kWh',
        '2.8.0': '0000789.1*kWh',
        '2.8.1': '0000222.2*kWh',
        '32.7.0': '231.4*V',
        '52.7.0': '229.9*V',
    }


def readout(regs):
    body = ''.join('%s(%s)\r\n' % (code, value) for code, value in regs.items())
    body = (body + '!\r\n').encode('ascii') + bytes([ETX])
    bcc = 0
    for b in body:
        bcc ^= b
    return bytes([STX]) + body + bytes([bcc])


def out(line):
    sys.stdout.write(line + '\n')
    sys.stdout.flush()


def main():
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    regs = registers()
    muted = False
    count = 0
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
                words = line.decode().split()
                if words[:1] == ['set'] and len(words) == 3:
                    regs[words[1]] = words[2]
                elif words[:1] == ['mute']:
                    muted = True
                elif words[:1] == ['unmute']:
                    muted = False
        if fd not in ready:
            continue
        buf += os.read(fd, 4096)
        while b'\r\n' in buf:
            line, buf = buf.split(b'\r\n', 1)
            if muted:
                continue
            start = line.rfind(b'/?')
            if start >= 0 and line.endswith(b'!'):
                address = line[start + 2:-1].decode('ascii', 'replace')
                if address in ('', ADDRESS):
                    os.write(fd, b'/KVX5THIRD-PLANT\r\n')
                else:
                    out('other-address %s' % address)
                continue
            ack = line.rfind(bytes([ACK]))
            if ack >= 0 and len(line) - ack >= 4:
                mode = line[ack + 3:ack + 4]
                if mode == b'0':
                    os.write(fd, readout(regs))
                    count += 1
                    out('readout %d' % count)
                else:
                    out('mode %r' % mode)


if __name__ == '__main__':
    main()
