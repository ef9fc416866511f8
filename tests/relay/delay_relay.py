#!/usr/bin/env python3
"""Adds latency to one connection of the relay simulator.

  delay_relay.py ONE_WAY_MS COMMAND...

The connection is this process's standard input and output; COMMAND (the
simulator's sshd -i) runs with pipes instead, and every chunk in either
direction is passed on ONE_WAY_MS after it arrived, in order: a round trip
takes twice as long. Stands in for a slow network where the kernel offers no
queueing discipline that delays packets.
"""
import heapq
import os
import subprocess
import sys
import threading
import time


def pump(source, sink, delay):
    queue = []  # (due, sequence, chunk)
    ready = threading.Condition()
    done = [False]

    def reader():
        seq = 0
        while True:
            try:
                chunk = os.read(source, 65536)
            except OSError:
                chunk = b""
            with ready:
                heapq.heappush(queue, (time.monotonic() + delay, seq, chunk))
                seq += 1
                ready.notify()
            if not chunk:
                return

    def writer():
        while True:
            with ready:
                while not queue:
                    ready.wait()
                due, _, chunk = queue[0]
                wait = due - time.monotonic()
                if wait > 0:
                    ready.wait(wait)
                    continue
                heapq.heappop(queue)
            if not chunk:
                try:
                    os.close(sink)
                except OSError:
                    pass
                done[0] = True
                return
            try:
                view = memoryview(chunk)
                while view:
                    view = view[os.write(sink, view):]
            except OSError:
                done[0] = True
                return

    threads = [threading.Thread(target=reader, daemon=True), threading.Thread(target=writer, daemon=True)]
    for t in threads:
        t.start()
    return threads[1]


def main(argv):
    delay = int(argv[0]) / 1000.0
    child = subprocess.Popen(argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, pass_fds=(2,))
    outgoing = pump(child.stdout.fileno(), os.dup(1), delay)
    pump(os.dup(0), child.stdin.fileno(), delay)
    os.close(0)
    os.close(1)
    outgoing.join()
    child.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
