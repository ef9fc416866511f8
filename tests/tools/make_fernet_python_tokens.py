#!/usr/bin/python3
"""Writes tests/data/fernet/python_tokens.json: tokens made by Python's
cryptography.fernet, which the C++ side must decrypt.

Run once with Debian's python3 (python3-cryptography); the output is committed."""
import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from fernet_keys import fernet_for  # noqa: E402

KEY_TEXTS = [
    "0aB3xYz-QwErTy_uIoP9lKjHgFdSa1ZxCvBnM4q7",
    "пароль ключа 密钥",
    "",
]
PLAINS = [
    "x",
    "fifteen bytes!!",
    "exactly 16 bytes",
    "root-password:with:colons@and%percent/slash",
    "中文密码，含标点。",
    "emoji \U0001F510 and \u00e9",
    "line1\nline2\ttab \"quoted\" \\ backslash",
    "A" * 1000,
]


def main() -> None:
    cases = []
    for key_text in KEY_TEXTS:
        fernet = fernet_for(key_text)
        for plain in PLAINS:
            cases.append({"key_text": key_text, "plain": plain,
                          "token": fernet.encrypt(plain.encode("utf-8")).decode("ascii")})
    out = pathlib.Path(__file__).resolve().parents[1] / "data" / "fernet" / "python_tokens.json"
    out.write_text(json.dumps(cases, ensure_ascii=False, indent=1) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
