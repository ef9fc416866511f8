#!/usr/bin/python3
"""The Python side of the live interoperability tests: reads one JSON request
on stdin, answers with JSON on stdout, and fails loudly on anything else.

  {"op": "fernet_encrypt", "key_text": K, "plains": [...]}  -> {"tokens": [...]}
  {"op": "fernet_decrypt", "key_text": K, "tokens": [...]}  -> {"plains": [...]}
  {"op": "jwt_decode", "key": K, "token": T}                -> {"header": {...}, "claims": {...}}
  {"op": "totp", "secret": BASE32, "times": [unix seconds]}  -> {"codes": ["123456", ...]}
  {"op": "open_sealed", "file": F, "passphrase": P, "out": O} -> {"size": N}, F opened into O
"""
import base64
import hashlib
import hmac
import json
import pathlib
import struct
import sys

import jwt

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from fernet_keys import fernet_for  # noqa: E402


def totp(secret: str, unix_seconds: int) -> str:
    """RFC 6238 with the defaults every authenticator app uses."""
    key = base64.b32decode(secret + "=" * (-len(secret) % 8))
    mac = hmac.new(key, struct.pack(">Q", unix_seconds // 30), hashlib.sha1).digest()
    offset = mac[-1] & 0x0F
    value = struct.unpack(">I", mac[offset:offset + 4])[0] & 0x7FFFFFFF
    return "%06d" % (value % 1000000)


def open_sealed(sealed: bytes, passphrase: str) -> bytes:
    """A sealed backup opened as the README says, with nothing of the panel's."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    header, body = sealed[:39], sealed[39:]
    assert header[:8] == b"VMSEAL01", header[:8]
    log2n, r, p = header[8], header[9], header[10]
    salt, nonce = header[11:27], header[27:39]
    key = hashlib.scrypt(passphrase.encode(), salt=salt, n=2 ** log2n, r=r, p=p, maxmem=2 ** 26, dklen=32)
    return AESGCM(key).decrypt(nonce, body, header)


def main() -> None:
    request = json.load(sys.stdin)
    op = request["op"]
    if op == "fernet_encrypt":
        fernet = fernet_for(request["key_text"])
        answer = {"tokens": [fernet.encrypt(p.encode("utf-8")).decode("ascii") for p in request["plains"]]}
    elif op == "fernet_decrypt":
        fernet = fernet_for(request["key_text"])
        answer = {"plains": [fernet.decrypt(t.encode("ascii")).decode("utf-8") for t in request["tokens"]]}
    elif op == "jwt_decode":
        token = request["token"]
        answer = {"header": jwt.get_unverified_header(token),
                  "claims": jwt.decode(token, request["key"], algorithms=["HS256"])}
    elif op == "open_sealed":
        plain = open_sealed(pathlib.Path(request["file"]).read_bytes(), request["passphrase"])
        pathlib.Path(request["out"]).write_bytes(plain)
        answer = {"size": len(plain)}
    elif op == "totp":
        answer = {"codes": [totp(request["secret"], t) for t in request["times"]]}
    else:
        raise SystemExit("unknown op " + op)
    json.dump(answer, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
