"""A simulated network link in front of the stand-in portal: a loopback TCP proxy that adds a round
trip to every new connection, and half a round trip to every piece of data each way, the pieces
pipelined as on a real link, so that an answer's delay does not grow with its size."""

import heapq
import itertools
import socket
import threading
import time

_PIECE = 64 * 1024


class DelayingLink:
    """Accepts connections on a free loopback port and relays each to `target` (host, port), delayed
    by `round_trip` seconds: once when the connection is made (its handshake), and by half of it
    for each piece of data, each way. Use as a context manager; `address` is "host:port"."""

    def __init__(self, target, round_trip, host="127.0.0.1"):
        self.target = target
        self.round_trip = float(round_trip)
        self.connections = 0  # the connections made through the link so far
        self._listener = socket.create_server((host, 0))
        self._listener.settimeout(0.05)
        self.host, self.port = self._listener.getsockname()[:2]
        self._stopping = threading.Event()
        self._threads = []
        self._sockets = set()
        self._lock = threading.Lock()
        self._acceptor = threading.Thread(target=self._accept, name=f"link-{self.port}", daemon=True)

    @property
    def address(self):
        return f"{self.host}:{self.port}"

    def __enter__(self):
        self._acceptor.start()
        return self

    def __exit__(self, *exc_info):
        self.close()

    def close(self):
        self._stopping.set()
        self._acceptor.join()
        self._listener.close()
        with self._lock:
            for sock in self._sockets:
                _hang_up(sock)
            threads = list(self._threads)
        for thread in threads:
            thread.join()
        with self._lock:
            for sock in self._sockets:
                sock.close()
            self._sockets.clear()

    def _start(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True, name=f"link-{self.port}-relay")
        with self._lock:
            self._threads = [t for t in self._threads if t.is_alive()]
            self._threads.append(thread)
        thread.start()

    def _accept(self):
        while not self._stopping.is_set():
            try:
                client, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._lock:
                self.connections += 1
                self._sockets.add(client)
            self._start(self._connect, client)

    def _connect(self, client):
        # The handshake's round trip: nothing passes before it is over.
        if self._stopping.wait(self.round_trip):
            return
        try:
            server = socket.create_connection(self.target)
        except OSError:
            with self._lock:
                self._sockets.discard(client)
            client.close()
            return
        server.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self._lock:
            self._sockets.add(server)
        upstream = threading.Thread(target=self._relay, args=(client, server), daemon=True,
                                    name=f"link-{self.port}-up")
        upstream.start()
        self._relay(server, client)
        upstream.join()
        with self._lock:
            for sock in (client, server):
                self._sockets.discard(sock)
                sock.close()

    def _relay(self, source, sink):
        """Reads pieces from `source` and writes each to `sink` half a round trip after it came,
        a piece never held up by the one before it beyond that piece's own time."""
        pending = []  # (due, order, piece); an empty piece is the end of the stream
        order = itertools.count()
        arrived = threading.Condition()
        ended = []

        def deliver():
            while True:
                with arrived:
                    while not pending and not self._stopping.is_set():
                        arrived.wait(0.05)
                    if self._stopping.is_set():
                        return
                    due, _, piece = pending[0]
                    wait = due - time.monotonic()
                    if wait > 0:
                        arrived.wait(min(wait, 0.05))
                        continue
                    heapq.heappop(pending)
                if not piece:
                    try:
                        sink.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    ended.append(True)
                    return
                try:
                    sink.sendall(piece)
                except OSError:
                    return

        writer = threading.Thread(target=deliver, daemon=True, name=f"link-{self.port}-deliver")
        writer.start()
        while not self._stopping.is_set():
            try:
                piece = source.recv(_PIECE)
            except OSError:
                piece = b""
            with arrived:
                heapq.heappush(pending, (time.monotonic() + self.round_trip / 2, next(order), piece))
                arrived.notify()
            if not piece:
                break
        writer.join()


def _hang_up(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def main(argv=None):
    """`python -m standin_portal.link --to HOST:PORT --round-trip SECONDS`: the link in a process
    of its own, until it is ended (SIGTERM, Ctrl-C)."""
    import argparse
    import signal

    parser = argparse.ArgumentParser(prog="python -m standin_portal.link", description=DelayingLink.__doc__)
    parser.add_argument("--to", required=True, metavar="HOST:PORT", help="where the link leads")
    parser.add_argument("--round-trip", type=float, default=0.030, metavar="SECONDS")
    parser.add_argument("--port-file", help="write the link's port to this file once it listens")
    args = parser.parse_args(argv)
    host, _, port = args.to.rpartition(":")
    ended = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: ended.set())
    with DelayingLink((host, int(port)), args.round_trip) as link:
        if args.port_file:
            with open(args.port_file, "w", encoding="utf-8") as file:
                file.write(str(link.port))
        try:
            while not ended.wait(0.2):
                pass
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
