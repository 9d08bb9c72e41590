"""What both serial peers of the third plant share: the serial device opened
raw without echo, "ready" written once it is open, and one loop that hands
each line of standard input to the peer's command handler and each frame
received on the device to its frame handler.
"""
import os
import select
import sys
import termios
import tty


def out(line):
    """One line on standard output, at once (run.py reads it as it comes)."""
    sys.stdout.write(line + '\n')
    sys.stdout.flush()


def serve(device, end, on_command, on_frame):
    """Runs until standard input ends.

    end: the bytes that end a frame on the line (received bytes are split
    at it). on_command(text): a line of standard input. on_frame(fd, frame):
    a frame received, without its end; fd is the device, for the answer.
    """
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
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
                on_command(line.decode())
        if fd in ready:
            buf += os.read(fd, 4096)
            while end in buf:
                frame, buf = buf.split(end, 1)
                on_frame(fd, frame)
