#!/usr/bin/python3
"""Prints the known bcrypt hashes used by tests/unit/security/password_test.cpp,
made by the pyca bcrypt module (Debian python3-bcrypt), one per prefix and a
few awkward passwords. Paste the output into the test's table."""
import json

import bcrypt

PASSWORDS = [
    ("2a", "correct horse battery staple"),
    ("2b", "correct horse battery staple"),
    ("2y", "correct horse battery staple"),
    ("2b", "пароль 密码 🔑"),
    ("2y", ""),
    ("2a", "p@ss:w%rd/with\"quotes'\\"),
]


def main() -> None:
    for prefix, password in PASSWORDS:
        salt = bcrypt.gensalt(rounds=4, prefix=b"2b")
        # gensalt only makes $2a$/$2b$; the salt text is the same for $2y$.
        salt = b"$" + prefix.encode() + salt[3:]
        digest = bcrypt.hashpw(password.encode("utf-8"), salt).decode("ascii")
        assert digest.startswith("$" + prefix + "$"), digest
        print("    {%s, \"%s\"}," % (json.dumps(password, ensure_ascii=False), digest))


if __name__ == "__main__":
    main()
