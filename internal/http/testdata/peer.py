#!/usr/bin/python3
"""Drives the engine's server as an outside client would (Python's ssl and
the h2 package), or serves as an outside HTTP/1.x server (http.server).

  peer.py uploads PORT N SIZE       N refused uploads, then one that is read
  peer.py headers PORT              large HTTP/2 header blocks
  peer.py silent PORT ALPN SECS     connects and sends nothing
  peer.py raw PORT HEX [SECS]       sends bytes, prints the reply until close;
                                    HEX,HEX,... sends each piece as its own
                                    TLS record, back to back; HEX;HEX sends
                                    the next piece once every request before
                                    it has its whole reply
  peer.py partial PORT TOTAL SENT   declares TOTAL body bytes, sends SENT, closes
  peer.py serve CERT KEY            HTTP/1.0 and close-delimited replies
  peer.py serve-plain               the same without TLS

Exit status 0 means the exchange went as expected; otherwise the reason is
printed.
"""
import re
import socket
import ssl
import sys
import time


def connect(port, alpn, timeout=10.0):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if alpn:
        ctx.set_alpn_protocols([alpn])
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s = ctx.wrap_socket(raw, server_hostname="localhost")
    s.settimeout(timeout)
    return s


class H2Client:
    def __init__(self, port):
        import h2.config
        import h2.connection
        self.sock = connect(port, "h2")
        cfg = h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
        self.conn = h2.connection.H2Connection(config=cfg)
        self.conn.initiate_connection()
        self.flush()
        self.streams = {}

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def pump(self):
        import h2.events
        data = self.sock.recv(65536)
        if not data:
            raise RuntimeError("server closed the connection")
        for ev in self.conn.receive_data(data):
            sid = getattr(ev, "stream_id", None)
            st = self.streams.get(sid)
            if isinstance(ev, h2.events.ResponseReceived) and st is not None:
                st["status"] = dict(ev.headers).get(":status")
            elif isinstance(ev, h2.events.DataReceived):
                if st is not None:
                    st["body"] += ev.data
                self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded) and st is not None:
                st["ended"] = True
            elif isinstance(ev, h2.events.StreamReset) and st is not None:
                st["reset"] = ev.error_code
            elif isinstance(ev, h2.events.ConnectionTerminated):
                raise RuntimeError("GOAWAY %s" % ev.error_code)
        self.flush()

    def request(self, method, path, headers=(), body=b""):
        sid = self.conn.get_next_available_stream_id()
        hdrs = [(":method", method), (":path", path), (":scheme", "https"), (":authority", "localhost")]
        hdrs += list(headers)
        if body:
            hdrs.append(("content-length", str(len(body))))
        self.conn.send_headers(sid, hdrs, end_stream=not body)
        self.streams[sid] = {"status": None, "body": b"", "ended": False, "reset": None}
        self.flush()
        st = self.streams[sid]
        off = 0
        # Sends the body as the windows allow until the reply is complete;
        # a body the server no longer wants is reset, as browsers do.
        while not (st["ended"] or st["reset"] is not None):
            if off < len(body):
                n = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size,
                        len(body) - off)
                if n > 0:
                    end = off + n == len(body)
                    self.conn.send_data(sid, body[off:off + n], end_stream=end)
                    off += n
                    self.flush()
                    continue
            self.pump()
        if st["ended"] and st["reset"] is None and off < len(body):
            from h2.errors import ErrorCodes
            try:
                self.conn.reset_stream(sid, ErrorCodes.CANCEL)
                self.flush()
            except Exception:
                pass
        return st


def uploads(port, n, size):
    c = H2Client(port)
    body = b"u" * size
    for i in range(n):
        st = c.request("POST", "/refuse", body=body)
        # The complete 413 comes with a reset that says the rest of the
        # body is not wanted (NO_ERROR), in the same write.
        if st["status"] != "413" or st["reset"] != 0:
            print("upload %d: status %s reset %s" % (i, st["status"], st["reset"]))
            return 1
    st = c.request("POST", "/count", body=body)
    if st["status"] != "200" or st["body"] != str(size).encode():
        print("last upload: status %s body %r reset %s" % (st["status"], st["body"][:64], st["reset"]))
        return 1
    return 0


def headers(port):
    c = H2Client(port)
    big = [("x-h%d" % i, "v" * 1024) for i in range(200)]  # about 206 KiB
    st = c.request("GET", "/h", headers=big)
    if st["status"] != "200" or st["body"] != b"200":
        print("200 KiB header block: status %s body %r" % (st["status"], st["body"]))
        return 1
    over = [("x-h%d" % i, "v" * 1024) for i in range(1100)]  # past 1 MiB
    st = c.request("GET", "/h", headers=over)
    if st["status"] != "431":
        print("oversize header block: status %s reset %s" % (st["status"], st["reset"]))
        return 1
    st = c.request("GET", "/h")
    if st["status"] != "200":
        print("request after the 431: status %s" % st["status"])
        return 1
    return 0


def silent(port, alpn, secs):
    s = connect(port, None if alpn == "none" else alpn, timeout=secs)
    start = time.monotonic()
    try:
        while s.recv(4096):
            pass
    except socket.timeout:
        print("still open after %.1f s" % (time.monotonic() - start))
        return 1
    except (ConnectionError, ssl.SSLError):
        pass
    print("closed after %.2f s" % (time.monotonic() - start))
    return 0


def whole_replies(out):
    """How many whole replies, each with its Content-Length, `out` holds."""
    n, at = 0, 0
    while True:
        head = out.find(b"\r\n\r\n", at)
        if head < 0:
            return n
        m = re.search(rb"(?i)\r\ncontent-length: *(\d+)", out[at:head])
        end = head + 4 + (int(m.group(1)) if m else 0)
        if len(out) < end:
            return n
        n, at = n + 1, end


def raw(port, hexdata, secs):
    s = connect(port, "http/1.1", timeout=secs)
    out = b""
    sent = 0
    closed = False
    try:
        for turn in hexdata.split(";"):
            while not closed and whole_replies(out) < sent:
                d = s.recv(65536)
                closed = not d
                out += d
            if closed:
                break
            for piece in turn.split(","):
                data = bytes.fromhex(piece)
                s.sendall(data)
                sent += data.count(b" HTTP/1.1\r\n")
        while not closed:
            d = s.recv(65536)
            closed = not d
            out += d
    except socket.timeout:
        out += b"\n<<timeout: connection still open>>"
    except (ConnectionError, ssl.SSLError) as e:
        out += b"\n<<" + str(e).encode() + b">>"
    sys.stdout.write(out.decode("latin-1"))
    return 0


def partial(port, total, sent):
    s = connect(port, "http/1.1")
    s.sendall(b"POST /count HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n" % total)
    chunk = b"p" * 65536
    left = sent
    while left > 0:
        n = min(left, len(chunk))
        s.sendall(chunk[:n])
        left -= n
    s.close()
    return 0


def serve(cert=None, key=None):
    import http.server
    import threading

    body = b"".join(b"%08d\n" % i for i in range(40000))  # 360000 bytes

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path == "/close":
                # HTTP/1.1 with neither a length nor chunks: ends at close.
                self.protocol_version = "HTTP/1.1"
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
            else:
                self.send_response(200)  # HTTP/1.0, no Content-Length
                self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print(srv.server_address[1], flush=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    sys.stdin.read()  # until the test closes our input
    return 0


def main(argv):
    cmd = argv[1]
    if cmd == "uploads":
        return uploads(int(argv[2]), int(argv[3]), int(argv[4]))
    if cmd == "headers":
        return headers(int(argv[2]))
    if cmd == "silent":
        return silent(int(argv[2]), argv[3], float(argv[4]))
    if cmd == "raw":
        return raw(int(argv[2]), argv[3], float(argv[4]) if len(argv) > 4 else 10.0)
    if cmd == "partial":
        return partial(int(argv[2]), int(argv[3]), int(argv[4]))
    if cmd == "serve":
        return serve(argv[2], argv[3])
    if cmd == "serve-plain":
        return serve()
    print("unknown command " + cmd)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Exception as e:  # the test shows what went wrong
        print("%s: %s" % (type(e).__name__, e))
        sys.exit(1)
