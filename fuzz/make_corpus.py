#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Seeds are named seed-*; inputs kept from fuzzing runs (crash-* and the like)
sit beside them and are left alone. Targets that read their input through
libFuzzer's FuzzedDataProvider get seeds built with the same consumption
order (Provider below), so that each seed means what its comment says.
Needs python3-cryptography for the Fernet tokens. The targets that read what
relay servers and outside services print take their seeds from the real
tools instead: see capture_seeds.py.
"""
import base64
import hashlib
import hmac
import json
import os
import struct
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HERE = os.path.dirname(os.path.abspath(__file__))


class Provider:
    """Builds the bytes a FuzzedDataProvider consumer reads back as given.

    Strings come from the front; integers and booleans from the back, the
    first one consumed being the last byte."""

    def __init__(self):
        self.front = b""
        self.back = []  # bytes in consumption order

    def string(self, text, max_length):
        data = text.encode() if isinstance(text, str) else text
        assert len(data) < max_length, "ConsumeRandomLengthString would cut it"
        self.front += data.replace(b"\\", b"\\\\") + b"\\x"

    def bytes(self, data):
        self.front += data

    def integer(self, value, lo, hi, width):
        # ConsumeIntegralInRange: as many bytes as the range needs, most
        # significant first, then modulo the range size.
        span = hi - lo
        raw = value - lo
        n = 0
        while n < width and (span >> (8 * n)) > 0:
            n += 1
        for i in reversed(range(n)):
            self.back.append((raw >> (8 * i)) & 0xFF)

    def int64(self, value):
        self.integer(value, -(2**63), 2**63 - 1, 8)

    def uint(self, value, bits):
        self.integer(value, 0, 2**bits - 1, bits // 8)

    def boolean(self, value):
        self.back.append(1 if value else 0)

    def build(self, rest=b""):
        if isinstance(rest, str):
            rest = rest.encode()
        return self.front + rest + bytes(reversed(self.back))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


def parser_service():
    write("parser_service", "labelled", "IP: 203.0.113.10\nSSH端口: 22\n用户名: root\n密码: Xk9#pQ2!\n")
    write("parser_service", "fullwidth", "服务器IP：192.0.2.44\n端口：22022\n用户名：ubuntu\n密码：a-b-c\n")
    write("parser_service", "colon-form", "203.0.113.11:2222:admin:s3cret")
    write("parser_service", "space-form", "  203.0.113.12 root hunter2 \r\n")
    write("parser_service", "socks-list",
          "socks5://user:pass@198.51.100.7:1080\n198.51.100.8:1080:u:p\n198.51.100.9:1080\n\n"
          "not a proxy\n\u3000socks://198.51.100.10:9050\u3000\r\n")
    write("parser_service", "long-port", "IP: 192.0.2.1 port: 99999999999999999999\n192.0.2.2:1234567890123456789")


def dotenv():
    write("dotenv", "typical",
          "# Velmora\nSECRET_KEY=abc123\nADMIN_PASSWORD='$2b$12$abcdefghijklmnopqrstuu'\n"
          "export PORT=8000\nDEBUG=false # inline comment\n")
    write("dotenv", "double-quoted", 'NOTE="line one\nline two \\"quoted\\" \\\\ end\\n"\nEMPTY=\n')
    write("dotenv", "bom-crlf", "\ufeffA=1\r\nB = two words \r\n#C=3\r\n")
    write("dotenv", "unterminated", 'KEY="never closed\nNEXT=1\nOTHER=\'half\n')
    write("dotenv", "odd-lines", "export export X=1\n=novalue\nnoequals\n  # indented\nK='it\\'s'\nexport\tY = 2\n")


def record_json():
    seeds = {
        "customer": {"name": "Acme", "contact": "ops@example.com", "customer_type": "live",
                     "expire_at": "2025-12-31T23:59:59Z", "remark": None},
        "server": {"name": "relay-1", "ip": "203.0.113.10", "ssh_port": 22, "ssh_user": "root",
                   "ssh_password": "pw", "is_own": "yes", "customer_id": "3"},
        "socks5-batch": {"customer_id": 1, "items": [
            {"ip": "198.51.100.7", "port": 1080, "username": "u", "password": "p"},
            {"ip": "198.51.100.8", "port": "1081"}]},
        "node-deploy": {"customer_id": 1, "server_id": 2, "socks5_id": 3, "protocol": "vless-reality",
                        "listen_port": 443, "reality_dest": "www.apple.com:443",
                        "reality_server_names": ["www.apple.com"], "name": "香港 01"},
        "subscriber-batch": {"node_id": 5, "count": 10, "name_prefix": "用户", "traffic_limit": 1073741824,
                             "expire_at": 1767225599},
        "queries": {"page": "2", "page_size": "50", "keyword": "relay", "status": "running", "lines": "100",
                    "level": "ERROR", "days": "7", "timezone": "Asia/Shanghai", "new_ssh_port": "2222",
                    "customer_id": " 12 ", "is_own": "off"},
        "passwords": {"password": "tulip908", "old_password": "a", "new_password": "abcdef",
                      "text": "203.0.113.1 root pw"},
        "update": {"expire_at": "2024-02-29 12:30:00.123456+08:00", "traffic_limit": None, "is_enabled": "off",
                   "name": None},
        "invalid": {"name": "", "ssh_port": 70000, "page": 0, "expire_at": "2023-02-29", "count": 1.5,
                    "port": True, "customer_type": "vip"},
    }
    for name, value in seeds.items():
        write("record_json", name, json.dumps(value, ensure_ascii=False))
    write("record_json", "not-an-object", '[1, "two", null]')


def fernet_token(plain, when, iv):
    key = hashlib.sha256(b"fuzz-fernet-key").digest()
    signing, encryption = key[:16], key[16:]
    padder = padding.PKCS7(128).padder()
    padded = padder.update(plain) + padder.finalize()
    enc = Cipher(algorithms.AES(encryption), modes.CBC(iv)).encryptor()
    body = b"\x80" + struct.pack(">Q", when) + iv + enc.update(padded) + enc.finalize()
    return base64.urlsafe_b64encode(body + hmac.new(signing, body, hashlib.sha256).digest())


def fernet():
    iv = bytes(range(16))
    write("fernet", "token", fernet_token(b"ssh-password-1", 1714521600, iv))
    write("fernet", "token-empty", fernet_token(b"", 0, bytes(16)))
    write("fernet", "token-long", fernet_token(bytes(range(256)) * 2, 2**40, iv))
    write("fernet", "token-unpadded", fernet_token(b"socks-pass", 1714521600, iv).rstrip(b"="))
    bad = bytearray(fernet_token(b"ssh-password-1", 1714521600, iv))
    bad[40] = ord("A") if bad[40] != ord("A") else ord("B")
    write("fernet", "token-tampered", bytes(bad))
    # The round-trip part: time, IV, where to change a character, plaintext.
    p = Provider()
    p.int64(1714521600)
    p.bytes(b"0123456789abcdef")
    p.uint(17, 64)
    p.integer(5, 1, 63, 8)
    write("fernet", "round-trip", p.build("密码 with spaces and \x00 bytes"))


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=")


def jwt_token(claims, header=None, key=b"fuzz-jwt-secret"):
    header = header or {"alg": "HS256", "typ": "JWT"}
    signing_input = b64url(json.dumps(header, separators=(",", ":")).encode()) + b"." + \
        b64url(json.dumps(claims, separators=(",", ":")).encode())
    signature = hmac.new(key, signing_input, hashlib.sha256).digest()
    return signing_input + b"." + b64url(signature)


def jwt():
    write("jwt", "valid", jwt_token({"sub": "admin", "role": "admin", "exp": 4102444800}))
    write("jwt", "expired", jwt_token({"sub": "admin", "exp": 1714521600}))
    write("jwt", "not-yet", jwt_token({"sub": "admin", "nbf": 1714521601.5, "exp": 4102444800}))
    write("jwt", "alg-none", b64url(b'{"alg":"none","typ":"JWT"}') + b"." + b64url(b'{"sub":"admin"}') + b".")
    write("jwt", "other-key", jwt_token({"sub": "admin"}, key=b"another"))
    write("jwt", "string-exp", jwt_token({"sub": "admin", "exp": "4102444800"}))
    p = Provider()
    p.uint(3, 64)
    p.integer(7, 1, 63, 8)
    write("jwt", "claims", p.build('{"sub":"admin","role":"admin","exp":4102444800,"iat":1714521000,"x":[1,2.5,null]}'))
    p = Provider()
    p.uint(40, 64)
    p.integer(1, 1, 63, 8)
    write("jwt", "claims-expired", p.build('{"sub":"王","exp":1714521600,"nbf":0}'))


def utf8_percent():
    write("utf8_percent", "mixed", "caf\u00e9 %E4%BD%A0%E5%A5%BD+a%2Bb/path?x=1")
    write("utf8_percent", "ill-formed", b"ok\xe2\x82A\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf\xf0\x9f\x98\x80\xff")
    write("utf8_percent", "spaces", "\u3000 text \u00a0\u2028\x1c\t")
    write("utf8_percent", "escapes", "%zz%4%%41%%%c3%A9%ED%A0%80+")
    write("utf8_percent", "bom", "\ufeffBOM \u0085 end ")


def second_factor():
    write("second_factor", "code", "123 456")
    write("second_factor", "recovery-code", "ABCD-efgh-ijkl-mn23")
    write("second_factor", "base32-padded", "MZXW6YTBOI======")
    write("second_factor", "base32-grouped", "jbsw y3dp ehpk 3pxp")
    p = Provider()
    p.integer(59, 0, 2**40, 8)
    p.integer(6, 6, 9, 4)
    p.string("287082", 16)
    write("second_factor", "rfc-key", p.build("12345678901234567890"))


def backup_files():
    write("backup_files", "name", "velmora-backup-20261218-081500.tar.gz")
    write("backup_files", "name-counted", "velmora-backup-20261218-081500-0012-api.tar.gz.enc")
    write("backup_files", "manifest", json.dumps({
        "format": 1, "program": "velmora", "version": "2.3.1", "schema_version": 7,
        "created_at": "2026-12-18T08:15:00",
        "files": {"app.db": {"size": 126976, "sha256": "00ff"}, ".encryption_key": {"size": 44, "sha256": "ab"},
                  "README": {"size": 1}}}))


def datetime():
    for i, text in enumerate([
        "2024-05-01", "2024-05-01T10:20:30", "2024-05-01T10:20:30.123456789Z", "2024-02-29 23:59:59.000001",
        "2024-05-01T10:20+08:00", "2024-05-01t10:20:30,5-0530", "0000-01-01 00:00:00",
        "9999-12-31T23:59:59.999999", "2023-02-29", "2024-05-01_07:08:09+05",
    ]):
        write("datetime", "%02d" % i, text)


def log_files():
    def name(label, text, lines=200, level=None):
        p = Provider()
        p.uint(2 if level is not None else 0, 8)
        p.integer(lines, 0, 300, 8)
        if level is not None:
            p.string(level, 16)
        write("log_files", "name-" + label, p.build(text))

    name("app", "app.log")
    name("level", "app.log", 50, "WARNING")
    name("error", "error.log", 1, "ERROR")
    name("parent", "../outside.log")
    name("escape-link", "escape.log")
    name("absolute-link", "absolute.log")
    name("alias", "alias.log")
    name("nested", "sub.log/nested.log")
    name("nul", b"app.log\x00.txt")
    name("dots", "..")

    def tail(label, content, block):
        p = Provider()
        p.uint(1, 8)
        p.integer(block, 1, 70 * 1024, 8)
        write("log_files", "tail-" + label, p.build(content))

    tail("mixed-ends", b"first\r\nsecond\rthird\n\nfifth\r\r\n", 1)
    tail("no-final-end", "2024-05-01 10:00:00 | INFO | 中文 line\nlast without end", 3)
    tail("large-block", b"a\n" * 100 + b"\xff\xfe\r", 65536)


def clash_yaml():
    def node(p, name, uuid="0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", port=31443, reality=True,
             pbk="m4Ht9bV1aZ8kQ2xC7rT5yU3iO9pL0sD6fG1hJ2kL3z", sid="6ba85179e30d4fc2",
             dest="www.apple.com:443", link="vless://x", server="192.0.2.1", domain=""):
        p.string(name, 64)
        p.string(uuid, 40)
        p.int64(port)
        p.boolean(reality)
        for value in (pbk, sid, dest, link, server):
            p.boolean(value is None)
            if value is not None:
                p.string(value, 48)
        p.string(domain, 48)

    p = Provider()
    p.boolean(True)
    p.string("www.microsoft.com", 32)
    p.integer(3, 0, 4, 4)
    node(p, "香港 01 | 1.5x")
    node(p, "123", reality=False, pbk=None, sid=None, dest=None, server="2001:db8::1", domain="cdn.example.com")
    node(p, "yes", link=None)
    p.string("TikTok节点", 48)
    write("clash_yaml", "document", p.build())

    p = Provider()
    p.boolean(True)
    p.string("", 32)
    p.integer(4, 0, 4, 4)
    node(p, "- dash")
    node(p, "a: b #c", pbk="", sid="null")
    node(p, "line\nbreak\t\"q\" 'x'", dest="", reality=False, domain="true")
    node(p, b"bad \xff\xfe utf8 \xe2\x82", port=-1)
    p.string("组 : #", 48)
    write("clash_yaml", "hostile-names", p.build())

    # A tree for the writer alone: a mapping of a sequence, a text and an empty mapping.
    p = Provider()
    p.boolean(False)
    p.integer(5, 0, 5, 4)
    p.integer(3, 0, 4, 4)
    p.string("list", 32)
    p.integer(4, 0, 5, 4)
    p.integer(2, 0, 4, 4)
    p.integer(1, 0, 5, 4)
    p.string("0x1F", 64)
    p.integer(2, 0, 5, 4)
    p.int64(-42)
    p.string("2024-05-01", 32)
    p.integer(1, 0, 5, 4)
    p.string("12:30", 64)
    p.string("empty", 32)
    p.integer(5, 0, 5, 4)
    p.integer(0, 0, 4, 4)
    write("clash_yaml", "tree", p.build())


def vless_link():
    def link(label, name, ipv4=True, reality=True, pbk="pbk-key", sid="6ba8", sni=None, host="www.apple.com"):
        p = Provider()
        p.string(host, 48)
        p.boolean(ipv4)
        if ipv4:
            for octet in (203, 0, 113, 10):
                p.uint(octet, 8)
        else:
            for group in (0x2001, 0xdb8, 0, 0, 0, 0, 0, 1):
                p.uint(group, 16)
        p.integer(31443, 1, 65535, 8)
        p.boolean(reality)
        for value in (pbk, sid, sni):
            p.boolean(value is None)
            if value is not None:
                p.string(value, 48)
        write("vless_link", label, p.build(name))

    link("plain", "HK-01")
    link("chinese-spaces", "香港 节点 #1 /%?&=")
    link("tls-ws", "line\nbreak\r\ttab", ipv4=False, reality=False, pbk=None, sid=None, sni="cdn.example.com")
    link("empty-values", "", pbk="", sid=None, sni="", host="")
    link("invalid-utf8", b"\xff\xfe+plus\x00nul")


def http_request():
    def req(method, target, headers=(), body=b""):
        if isinstance(body, str):
            body = body.encode()
        lines = ["%s %s HTTP/1.1" % (method, target), "Host: panel.example"] + list(headers)
        if body:
            lines.append("Content-Length: %d" % len(body))
        return ("\r\n".join(lines) + "\r\n\r\n").encode() + body

    auth = "Authorization: Bearer @token@"
    json_type = "Content-Type: application/json"
    write("http_request", "index", req("GET", "/"))
    write("http_request", "login", req("POST", "/api/auth/login", [json_type],
                                       '{"password":"fuzz-admin-password"}'))
    write("http_request", "login-wrong", req("POST", "/api/auth/login", [json_type], '{"password":1}'))
    write("http_request", "list", req("GET", "/api/customers?page=2&page_size=10&keyword=%E5%AE%A2", [auth]))
    write("http_request", "parse", req("POST", "/api/servers/parse", [auth, json_type],
                                       json.dumps({"text": "IP: 203.0.113.10\n端口: 22\n密码: pw"})))
    write("http_request", "socks5-parse", req("POST", "/api/socks5/parse", [auth, json_type],
                                              json.dumps({"text": "socks5://u:p@198.51.100.7:1080\nbad"})))
    write("http_request", "log-content", req("GET", "/api/logs/content/app.log?lines=50&level=INFO", [auth]))
    write("http_request", "log-download", req("GET", "/api/logs/download/..%2fsecret.txt", [auth]))
    write("http_request", "log-search", req("GET", "/api/logs/search?keyword=fail&limit=5", [auth]))
    write("http_request", "log-clear", req("DELETE", "/api/logs/clear?days=30", [auth]))
    write("http_request", "pipelined-static",
          req("GET", "/assets/app.js", ["Accept-Encoding: gzip"]) + req("GET", "/assets/leak.js") +
          req("HEAD", "/favicon.svg") + req("GET", "/leak.html", ["Connection: close"]))
    write("http_request", "preflight", req("OPTIONS", "/api/nodes", [
        "Origin: https://panel.example", "Access-Control-Request-Method: POST",
        "Access-Control-Request-Headers: authorization"]))
    write("http_request", "chunked-update",
          b"PUT /api/customers/1 HTTP/1.1\r\nHost: p\r\n" + auth.encode() +
          b"\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"nam\r\n9\r\ne\":\"x\"}  \r\n0\r\n\r\n")
    write("http_request", "subscribe", req("GET", "/api/subscribe/c/abc123") + req("GET", "/api/subscribe/x"))
    write("http_request", "dashboard", req("GET", "/api/dashboard", [auth, "Origin: http://localhost:5173"]))
    write("http_request", "bad-token", req("GET", "/api/auth/me", ["Authorization: bearer garbage.token.here"]))
    write("http_request", "paging-limits",
          req("GET", "/api/servers/99999999999999999999", [auth]) +
          req("GET", "/api/customers?page=9223372036854775807&page_size=100", [auth]) +
          req("GET", "/api/nodes?page=-1&status=%FF", [auth]))
    write("http_request", "bad-json", req("PUT", "/api/subscribers/3", [auth, json_type], '{"name": "x",'))


def main():
    for make in (parser_service, dotenv, record_json, fernet, jwt, utf8_percent, second_factor, backup_files, datetime, log_files,
                 clash_yaml, vless_link, http_request):
        make()
    return 0


if __name__ == "__main__":
    sys.exit(main())
