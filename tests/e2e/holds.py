"""Holds at a server's pause points (VELMOR_TEST_FAILPOINTS): each arrival at
a listed point leaves a marker file failpoint.<point>.<n> in the server's
directory and waits until the file is removed.

Tests look at and release every hold of a point, never one by its number: a
reconnect, a retried save or a second session reaches the point again, and a
hold that nobody releases stops its thread for good.

    with holds.releasing(node_dir, "replica-streaming"):
        ...  # every arrival there goes on at once
"""
import contextlib
import os
import threading


def held(directory, point):
    """The markers of the holds waiting at `point` now."""
    prefix = f"failpoint.{point}."
    try:
        names = os.listdir(directory)
    except FileNotFoundError:
        return []
    return sorted(os.path.join(directory, n) for n in names if n.startswith(prefix))


def release(directory, point):
    """Lets every hold waiting at `point` go on; the number released."""
    released = 0
    for marker in held(directory, point):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(marker)
            released += 1
    return released


class Releaser:
    """Lets every arrival at a point go on as soon as it is seen, except
    inside `paused()`."""

    def __init__(self, directory, point):
        self.directory, self.point = directory, point
        self._paused = threading.Event()
        self._lock = threading.Lock()  # a pass under way ends before a pause begins
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.01):
            with self._lock:
                if not self._paused.is_set():
                    release(self.directory, self.point)

    def close(self):
        self._stop.set()
        self._thread.join()
        release(self.directory, self.point)

    def pause(self):
        """Arrivals wait from now on, until `resume()` or `close()`."""
        with self._lock:
            self._paused.set()

    def resume(self):
        """Arrivals go on again, those waiting now among them."""
        self._paused.clear()

    @contextlib.contextmanager
    def paused(self):
        """Arrivals wait inside the block; those still waiting at its end go on."""
        with self._lock:
            self._paused.set()
        try:
            yield
        finally:
            self._paused.clear()


@contextlib.contextmanager
def releasing(directory, point):
    """While the block runs, every arrival at `point` is let go as soon as it
    is seen (and those left at its end too)."""
    releaser = Releaser(directory, point)
    try:
        yield releaser
    finally:
        releaser.close()
