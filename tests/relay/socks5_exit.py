#!/usr/bin/env python3
"""Minimal SOCKS5 exit server for integration tests.

Usage: socks5_exit.py PORT USER PASSWORD

Listens on 127.0.0.1:PORT, requires username/password authentication,
supports CONNECT only and relays data in both directions. One line per
accepted CONNECT is written to stdout ("CONNECT host:port").
"""
import asyncio
import ipaddress
import socket
import sys

VERSION = 5
AUTH_USERPASS = 0x02
NO_ACCEPTABLE = 0xFF
CMD_CONNECT = 0x01
ATYP_IPV4, ATYP_DOMAIN, ATYP_IPV6 = 0x01, 0x03, 0x04
REP_OK, REP_FAILURE, REP_REFUSED, REP_CMD_UNSUPPORTED, REP_ATYP_UNSUPPORTED = 0, 1, 5, 7, 8


def reply(code, addr=("0.0.0.0", 0)):
    ip = ipaddress.ip_address(addr[0])
    atyp = ATYP_IPV4 if ip.version == 4 else ATYP_IPV6
    return bytes([VERSION, code, 0, atyp]) + ip.packed + addr[1].to_bytes(2, "big")


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()
    except (ConnectionError, OSError):
        writer.close()


async def handle(reader, writer, user, password):
    upstream = None
    try:
        # Greeting: VER, NMETHODS, METHODS. Read by exact length: the client
        # may send the greeting and the auth request in a single segment.
        ver, nmethods = await reader.readexactly(2)
        methods = await reader.readexactly(nmethods)
        if ver != VERSION or AUTH_USERPASS not in methods:
            writer.write(bytes([VERSION, NO_ACCEPTABLE]))
            return
        writer.write(bytes([VERSION, AUTH_USERPASS]))

        # Username/password sub-negotiation: VER(1), ULEN, UNAME, PLEN, PASSWD.
        sub_ver, ulen = await reader.readexactly(2)
        uname = await reader.readexactly(ulen)
        (plen,) = await reader.readexactly(1)
        passwd = await reader.readexactly(plen)
        ok = sub_ver == 1 and uname == user and passwd == password
        writer.write(bytes([1, 0 if ok else 1]))
        if not ok:
            return

        # Request: VER, CMD, RSV, ATYP, DST.ADDR, DST.PORT.
        ver, cmd, _, atyp = await reader.readexactly(4)
        if atyp == ATYP_IPV4:
            host = str(ipaddress.IPv4Address(await reader.readexactly(4)))
        elif atyp == ATYP_IPV6:
            host = str(ipaddress.IPv6Address(await reader.readexactly(16)))
        elif atyp == ATYP_DOMAIN:
            (n,) = await reader.readexactly(1)
            host = (await reader.readexactly(n)).decode("idna")
        else:
            writer.write(reply(REP_ATYP_UNSUPPORTED))
            return
        port = int.from_bytes(await reader.readexactly(2), "big")
        if ver != VERSION or cmd != CMD_CONNECT:
            writer.write(reply(REP_CMD_UNSUPPORTED))
            return

        try:
            up_reader, upstream = await asyncio.open_connection(host, port)
        except ConnectionRefusedError:
            writer.write(reply(REP_REFUSED))
            return
        except OSError:
            writer.write(reply(REP_FAILURE))
            return
        print(f"CONNECT {host}:{port}", flush=True)
        writer.write(reply(REP_OK, upstream.get_extra_info("sockname")[:2]))
        await writer.drain()
        await asyncio.gather(pipe(reader, upstream), pipe(up_reader, writer))
    except (asyncio.IncompleteReadError, ConnectionError, OSError):
        pass
    finally:
        for w in (writer, upstream):
            if w is not None:
                w.close()


async def main():
    if len(sys.argv) != 4:
        sys.exit("usage: socks5_exit.py PORT USER PASSWORD")
    port, user, password = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3].encode()
    server = await asyncio.start_server(
        lambda r, w: handle(r, w, user, password), "127.0.0.1", port,
        family=socket.AF_INET, reuse_address=True)
    print(f"listening on 127.0.0.1:{port}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
