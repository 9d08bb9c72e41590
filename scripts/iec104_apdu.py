# The APDU reader of the small IEC 60870-5-104 clients under scripts/
# (iec104-events-centre.py, iec104-local-client.py): a connection's bytes
# cut into APDUs, each returned whole.
import socket


class ApduReader:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def frame(self, deadline, clock):
        """The next APDU; None at the deadline (clock() is the time that
        deadline counts in); raises on bytes that are no 104 frame and at
        the end of the connection."""
        while True:
            if self.buffer and self.buffer[0] != 0x68:
                raise RuntimeError("not a 104 frame: %s" % self.buffer[:16].hex(" "))
            if len(self.buffer) >= 2 and len(self.buffer) >= 2 + self.buffer[1]:
                n = 2 + self.buffer[1]
                apdu, self.buffer = self.buffer[:n], self.buffer[n:]
                return apdu
            left = deadline - clock()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not data:
                raise ConnectionError("the station closed the connection")
            self.buffer += data
