#!/usr/bin/python3
"""Writes tests/data/jwt/pyjwt_cases.json: tokens made by PyJWT (Debian
python3-jwt) or signed by hand, each with the claims the C++ decoder must
return, or null when it must refuse the token.

Run once with Debian's python3; the output is committed."""
import base64
import hashlib
import hmac
import json
import pathlib

import jwt
from cryptography.hazmat.primitives.asymmetric import rsa

KEY = "k3y-for-jwt-tests_0123456789abcdefghijklmnop"
OTHER_KEY = "a-different-key-entirely-9876543210zyxwvuts"
NOW = 1_700_000_000
HS256_HEADER = b'{"alg":"HS256","typ":"JWT"}'


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def hs256(signing_input: str, key: str = KEY) -> str:
    return b64(hmac.new(key.encode(), signing_input.encode("ascii"), hashlib.sha256).digest())


def signed(header: bytes, payload: bytes) -> str:
    """A token whose HMAC-SHA256 with KEY is right, whatever its parts say."""
    head = b64(header) + "." + b64(payload)
    return head + "." + hs256(head)


def claims_bytes(claims) -> bytes:
    return json.dumps(claims, separators=(",", ":")).encode()


def main() -> None:
    claims = {"sub": "admin", "role": "superuser", "name": "管理员",
              "nested": [1, 2.5, {"x": None, "ok": True}], "iat": NOW - 60, "exp": NOW + 3600}
    good = jwt.encode(claims, KEY, algorithm="HS256")
    head, payload, signature = good.split(".")
    rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    hs512 = jwt.encode(claims, KEY, algorithm="HS512")

    # A payload whose base64url needs padding, signed over the padded text so
    # that only the padding is wrong.
    padded_claims = {"sub": "ab", "exp": NOW + 3600}
    assert len(claims_bytes(padded_claims)) % 3 != 0
    padded_payload = base64.urlsafe_b64encode(claims_bytes(padded_claims)).decode()
    padded_head = b64(HS256_HEADER) + "." + padded_payload

    with_exp = lambda exp: {"sub": "admin", "exp": exp}  # noqa: E731
    accepted = [
        ("valid HS256 from PyJWT", good, claims),
        ("no exp", jwt.encode({"sub": "admin"}, KEY, algorithm="HS256"), {"sub": "admin"}),
        ("fractional exp half a second ahead", jwt.encode(with_exp(NOW + 0.5), KEY, algorithm="HS256"),
         with_exp(NOW + 0.5)),
        ("exp one second ahead", jwt.encode(with_exp(NOW + 1), KEY, algorithm="HS256"), with_exp(NOW + 1)),
        ("nbf equal to now", jwt.encode({"sub": "admin", "nbf": NOW}, KEY, algorithm="HS256"),
         {"sub": "admin", "nbf": NOW}),
        ("header without typ", signed(b'{"alg":"HS256"}', claims_bytes({"sub": "admin"})), {"sub": "admin"}),
    ]
    rejected = [
        ("HS384 with the same key", jwt.encode(claims, KEY, algorithm="HS384")),
        ("HS512 with the same key", hs512),
        ("alg none", jwt.encode(claims, None, algorithm="none")),
        ("alg none with an HS256 signature", signed(b'{"alg":"none","typ":"JWT"}', claims_bytes(claims))),
        ("RS256", jwt.encode(claims, rsa_key, algorithm="RS256")),
        ("RS256 header signed with HMAC-SHA256 and the key",
         signed(b'{"alg":"RS256","typ":"JWT"}', claims_bytes(claims))),
        ("HS256 header on an HS512 signature", head + "." + payload + "." + hs512.split(".")[2]),
        ("signed with another key", jwt.encode(claims, OTHER_KEY, algorithm="HS256")),
        ("payload changed after signing",
         head + "." + b64(claims_bytes({**claims, "role": "nobody"})) + "." + signature),
        ("last character cut", good[:-1]),
        ("signature cut to 31 bytes", head + "." + payload + "." + signature[:-2]),
        ("signature with an extra byte",
         head + "." + payload + "." + b64(base64.urlsafe_b64decode(signature + "=") + b"\0")),
        ("empty signature", head + "." + payload + "."),
        ("two segments", head + "." + payload),
        ("four segments", good + "." + signature),
        ("trailing dot", good + "."),
        ("empty token", ""),
        ("only dots", ".."),
        ("trailing newline", good + "\n"),
        ("space inside the signature", head + "." + payload + "." + signature[:10] + " " + signature[11:]),
        ("'+' from the standard alphabet in the signature", head + "." + payload + ".+" + signature[1:]),
        ("padded payload", padded_head + "." + hs256(padded_head)),
        ("padded signature", head + "." + payload + "." + signature + "="),
        ("payload not JSON", signed(HS256_HEADER, b"not json")),
        ("payload a JSON array", signed(HS256_HEADER, b'[{"sub":"admin"}]')),
        ("payload a JSON string", signed(HS256_HEADER, b'"admin"')),
        ("payload invalid UTF-8", signed(HS256_HEADER, b'{"sub":"\xff\xfe"}')),
        ("payload truncated JSON", signed(HS256_HEADER, b'{"sub":"admin"')),
        ("header not JSON", signed(b"HS256", claims_bytes(claims))),
        ("header a JSON array", signed(b'["HS256"]', claims_bytes(claims))),
        ("header without alg", signed(b'{"typ":"JWT"}', claims_bytes(claims))),
        ("alg null", signed(b'{"alg":null,"typ":"JWT"}', claims_bytes(claims))),
        ("alg lower case", signed(b'{"alg":"hs256","typ":"JWT"}', claims_bytes(claims))),
        ("alg in an array", signed(b'{"alg":["HS256"],"typ":"JWT"}', claims_bytes(claims))),
        ("exp in the past", jwt.encode(with_exp(NOW - 1), KEY, algorithm="HS256")),
        ("exp equal to now", jwt.encode(with_exp(NOW), KEY, algorithm="HS256")),
        ("exp a string", signed(HS256_HEADER, claims_bytes(with_exp(str(NOW + 3600))))),
        ("exp true", signed(HS256_HEADER, claims_bytes(with_exp(True)))),
        ("exp null", signed(HS256_HEADER, claims_bytes(with_exp(None)))),
        ("nbf in the future", jwt.encode({"sub": "admin", "nbf": NOW + 10}, KEY, algorithm="HS256")),
        ("nbf a string", signed(HS256_HEADER, claims_bytes({"sub": "admin", "nbf": str(NOW)}))),
        ("iat a string", signed(HS256_HEADER, claims_bytes({"sub": "admin", "iat": "yesterday"}))),
    ]

    cases = [{"desc": d, "token": t, "claims": c} for d, t, c in accepted]
    cases += [{"desc": d, "token": t, "claims": None} for d, t in rejected]
    out = pathlib.Path(__file__).resolve().parents[1] / "data" / "jwt" / "pyjwt_cases.json"
    out.write_text(json.dumps({"key": KEY, "now": NOW, "cases": cases}, ensure_ascii=False, indent=1) + "\n",
                   encoding="utf-8")


if __name__ == "__main__":
    main()
