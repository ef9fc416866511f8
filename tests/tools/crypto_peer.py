#!/usr/bin/python3
"""The Python side of the live interoperability tests: reads one JSON request
on stdin, answers with JSON on stdout, and fails loudly on anything else.

  {"op": "fernet_encrypt", "key_text": K, "plains": [...]}  -> {"tokens": [...]}
  {"op": "fernet_decrypt", "key_text": K, "tokens": [...]}  -> {"plains": [...]}
  {"op": "jwt_decode", "key": K, "token": T}                -> {"header": {...}, "claims": {...}}
"""
import json
import pathlib
import sys

import jwt

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from fernet_keys import fernet_for  # noqa: E402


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
    else:
        raise SystemExit("unknown op " + op)
    json.dump(answer, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
