"""A WebSocket and HTTP client of the tap's web side, written from RFC 6455
and RFC 9112 byte by byte, since a library client would refuse to
misbehave: the hostile clients' test, the stalled client's, the foreign
sender's case and the Windows run under Wine speak to the tap with it."""
import base64
import os
import socket
import struct


WEB = ("127.0.0.1", 7022)


def connect(timeout=5.0):
    s = socket.create_connection(WEB, timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_head(s, limit=65536):
    """The response head (status line and fields), or b'' if the connection closed first.
    Byte by byte, so that a frame right behind it stays unread."""
    data = b""
    try:
        while not data.endswith(b"\r\n\r\n") and len(data) < limit:
            chunk = s.recv(1)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionError):
        pass
    return data


def status_of(head):
    try:
        return int(head.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return None


def request(text, timeout=5.0):
    """Sends `text` as it is and returns the status of the answer (None: closed without one)."""
    s = connect(timeout)
    try:
        s.sendall(text.encode("latin1") if isinstance(text, str) else text)
        return status_of(read_head(s))
    except ConnectionError:
        return None
    finally:
        s.close()


def upgrade(path="/json", origin=None, host="127.0.0.1:7022"):
    """A WebSocket opening handshake; returns (socket, status)."""
    s = connect()
    key = base64.b64encode(os.urandom(16)).decode()
    lines = [f"GET {path} HTTP/1.1", f"Host: {host}", "Upgrade: websocket", "Connection: Upgrade",
             f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
    if origin is not None:
        lines.append(f"Origin: {origin}")
    s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    return s, status_of(read_head(s))


def read_frame(s):
    """One frame from the server: (opcode, payload). Server frames are not masked."""
    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data
    b0, b1 = exactly(2)
    size = b1 & 0x7F
    if size == 126:
        size, = struct.unpack(">H", exactly(2))
    elif size == 127:
        size, = struct.unpack(">Q", exactly(8))
    return b0 & 0x0F, exactly(size)


def frame(opcode, payload, masked=True, announced=None):
    """A client frame; `announced` puts another length in its header than the payload has."""
    size = len(payload) if announced is None else announced
    head = bytes([0x80 | opcode])
    m = 0x80 if masked else 0
    if size < 126:
        head += bytes([m | size])
    elif size < 65536:
        head += bytes([m | 126]) + struct.pack(">H", size)
    else:
        head += bytes([m | 127]) + struct.pack(">Q", size)
    if not masked:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def stalled_client(path="/raw"):
    """Asks for a feed with a tiny receive window, and will never read it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(5)
    s.connect(WEB)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET {path} HTTP/1.1\r\nHost: localhost:7022\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    return s
