#!/usr/bin/env python3
"""Stands in for Xray on the relay simulator.

  xray run -config FILE        listens on the client inbound's port and the
                               statistics ("api") inbound's port of FILE, as
                               Xray would, until killed; exits 23 when a port
                               is taken
  xray run -test -config FILE  "Configuration OK." for readable JSON
  xray version
  xray api stats --server=127.0.0.1:PORT -name NAME
                               the counter NAME of the process whose
                               statistics port is PORT, read from
                               /run/velmora-relay/stats/PORT/NAME (a number the
                               test writes); a restarted process starts at 0
  xray api statsquery --server=127.0.0.1:PORT
                               every counter of that process, as the command-line
                               client lists them (fake_xray.sh answers both api
                               commands itself; the Python one serves direct calls)
"""
import json
import os
import select
import socket
import sys

STATS = "/run/velmora-relay/stats"


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def ports_of(doc):
    client = stats = None
    for inbound in doc.get("inbounds", []):
        if inbound.get("tag") == "api":
            stats = (inbound.get("listen", "127.0.0.1"), int(inbound["port"]))
        elif inbound.get("tag") == "vless-in":
            client = (inbound.get("listen", "0.0.0.0"), int(inbound["port"]))
    return client, stats


def run(path):
    doc = load(path)
    sockets = []
    for address in ports_of(doc):
        if address is None:
            continue
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # As Go's listeners (and so Xray) do: a port whose last connections
        # linger in TIME_WAIT is free again; one that a process listens on is not.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(address)
        except OSError as e:
            print(f"Failed to start: listen tcp {address[0]}:{address[1]}: {e.strerror}", file=sys.stderr)
            sys.exit(23)
        s.listen(64)
        sockets.append(s)
    _, stats = ports_of(doc)
    if stats:
        counters = os.path.join(STATS, str(stats[1]))
        os.makedirs(counters, exist_ok=True)
        for name in os.listdir(counters):
            os.remove(os.path.join(counters, name))
    print("Xray 1.8.24 (fake) started", flush=True)  # the service stub waits for this line
    while True:
        ready, _, _ = select.select(sockets, [], [])
        for s in ready:
            conn, _ = s.accept()
            conn.close()


def api_stats(args):
    server = name = None
    i = 0
    while i < len(args):
        a = args[i]
        if a.startswith("--server="):
            server = a.split("=", 1)[1]
        elif a in ("-server", "--server") and i + 1 < len(args):
            i += 1
            server = args[i]
        elif a in ("-name", "--name") and i + 1 < len(args):
            i += 1
            name = args[i]
        i += 1
    host, port = server.rsplit(":", 1)
    try:
        socket.create_connection((host, int(port)), timeout=2).close()
    except OSError:
        print(f"failed to dial {server}: connection refused", file=sys.stderr)
        sys.exit(1)
    try:
        with open(os.path.join(STATS, port, name), encoding="utf-8") as f:
            value = int(f.read().strip() or 0)
    except FileNotFoundError:
        value = None
    # The shape of the command-line client's answer.
    stat = {"name": name}
    if value:
        stat["value"] = value
    print(json.dumps({"stat": stat}, indent=4))


def main(argv):
    if argv[:1] == ["version"]:
        print("Xray 1.8.24 (fake)")
        return 0
    if argv[:2] == ["api", "stats"]:
        api_stats(argv[2:])
        return 0
    if argv[:1] == ["run"]:
        rest = argv[1:]
        test = "-test" in rest
        path = rest[rest.index("-config") + 1]
        if test:
            try:
                load(path)
            except (OSError, ValueError) as e:
                print(f"Failed to load config: {e}", file=sys.stderr)
                return 23
            print("Configuration OK.")
            return 0
        run(path)
    print("usage: xray run -config FILE", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
