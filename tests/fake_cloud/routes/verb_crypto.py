"""Verb encryption as the cloud service applies it (used by verbs.py; registers no route).

    plain text --gzip--> packed bytes
    "MD5"      = upper-case hex MD5 of the packed bytes
    key        = MD5 digest (16 bytes) of the dataset's verb password (UTF-8)
    IV         = the first 16 characters of "MD5", as ASCII bytes
    cipher     = AES-128-CBC(key, IV) of the packed bytes, PKCS#7 padding
    "content"  = standard base64 of the cipher bytes

Uses python3-cryptography, so the service's own crypto is checked against code that is not ours.
Can also be run by hand:  python3 verb_crypto.py PASSWORD TEXT   (prints MD5 and content)
"""

import base64
import gzip
import hashlib
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def pack(text):
    """gzip of the UTF-8 text (or bytes), fixed time stamp so the result is repeatable. A lone
    surrogate U+DC80..U+DCFF in the text stands for the byte 0x80..0xFF (bytes that are not
    UTF-8, which a JSON state cannot hold otherwise)."""
    data = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else bytes(text)
    return gzip.compress(data, mtime=0)


def md5_text(data):
    return hashlib.md5(data).hexdigest().upper()


def encrypt(password, packed, md5=None):
    """AES-128-CBC of `packed` under MD5(password), IV = first 16 chars of `md5`."""
    md5 = md5 or md5_text(packed)
    key = hashlib.md5(password.encode("utf-8")).digest()
    iv = md5[:16].encode("ascii")
    padder = padding.PKCS7(128).padder()
    padded = padder.update(packed) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return encryptor.update(padded) + encryptor.finalize()


def decrypt(password, cipher, md5):
    key = hashlib.md5(password.encode("utf-8")).digest()
    decryptor = Cipher(algorithms.AES(key), modes.CBC(md5[:16].encode("ascii"))).decryptor()
    padded = decryptor.update(cipher) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(padded) + unpadder.finalize()


def build_instruction(password, text, verb="", mime_type="application/json", properties=None):
    """An instruction object as the service sends it, and its cipher bytes."""
    packed = pack(text)
    md5 = md5_text(packed)
    cipher = encrypt(password, packed, md5)
    props = dict(properties or {})
    props["MD5"] = md5
    instruction = {
        "verb": verb,
        "mimeType": mime_type,
        "content": base64.b64encode(cipher).decode("ascii"),
        "$properties": props,
    }
    return instruction, cipher


if __name__ == "__main__":
    built, _ = build_instruction(sys.argv[1], sys.argv[2])
    print(built["$properties"]["MD5"])
    print(built["content"])
