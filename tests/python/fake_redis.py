"""A scripted stand-in for a Redis server on a free loopback port, for the
cases a real server never shows: every accepted connection runs `script`
with its socket on a thread of its own (answer slowly, wrongly, hugely or
never)."""

import socket
import threading


class FakeRedis:
    def __init__(self, script):
        self.script = script
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def url(self, credentials="", query=""):
        return f"redis://{credentials}127.0.0.1:{self.port}/0{query}"

    def _accept(self):
        while not self.stopping.is_set():
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            thread = threading.Thread(target=self._serve, args=(connection,), daemon=True)
            self.threads.append(thread)
            thread.start()

    def _serve(self, connection):
        with connection:
            connection.settimeout(0.1)
            try:
                self.script(connection, self.stopping)
            except OSError:
                pass

    def close(self):
        self.stopping.set()
        self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        self.listener.close()
        for thread in self.threads:
            thread.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def wait_for_request(connection, stopping):
    """True once the client has sent something, False when it left."""
    while not stopping.is_set():
        try:
            return connection.recv(65536) != b""
        except socket.timeout:
            continue
    return False


def answering(reply):
    """A server that answers every request with `reply`."""
    def script(connection, stopping):
        while wait_for_request(connection, stopping):
            connection.sendall(reply)
    return script


def silent(connection, stopping):
    """A server that reads and never answers."""
    while wait_for_request(connection, stopping):
        pass
