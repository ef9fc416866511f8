"""Key derivation shared by the Fernet generator and the live peer: the panel
turns its ENCRYPTION_KEY text into a Fernet key as SHA-256 of the UTF-8 bytes."""
import base64
import hashlib

from cryptography.fernet import Fernet


def fernet_for(key_text: str) -> Fernet:
    return Fernet(base64.urlsafe_b64encode(hashlib.sha256(key_text.encode("utf-8")).digest()))
