#!/usr/bin/env python3
"""Independent chunk codec for the interoperability tests of the web UI.

  encode  stdin: plain bytes   -> stdout: [gzip] then salt + AES-256-CBC
  decode  stdin: chunk body    -> stdout: plain bytes
  answer  stdout: base64 HMAC-SHA-256 keyed by NONCE over PASSWORD

encode and decode also take pairs of files, IN OUT ..., and then work on each
pair in turn instead of stdin and stdout (one process for many chunks).

Settings come from the environment: PASSWORD (UTF-8, empty = no encryption),
IV_HEX (16 bytes as hex), GZIP ("1" to compress), GZIP_MEMBERS (how many gzip
members an encoded chunk is made of, default 1), NONCE.
"""
import base64
import gzip
import hashlib
import hmac
import os
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

ITERATIONS = 100000


def key_for(password: bytes, salt: bytes) -> bytes:
    return hashlib.pbkdf2_hmac("sha256", password, salt, ITERATIONS, dklen=32)


def encode(plain: bytes, password: bytes, iv: bytes, use_gzip: bool, members: int = 1) -> bytes:
    data = plain
    if use_gzip:
        step = -(-len(plain) // members) if plain else 1
        data = b"".join(gzip.compress(plain[i:i + step]) for i in range(0, max(len(plain), 1), step))
    if not password:
        return data
    salt = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    padded = padder.update(data) + padder.finalize()
    enc = Cipher(algorithms.AES(key_for(password, salt)), modes.CBC(iv)).encryptor()
    return salt + enc.update(padded) + enc.finalize()


def decode(body: bytes, password: bytes, iv: bytes, use_gzip: bool) -> bytes:
    data = body
    if password:
        salt, ct = body[:16], body[16:]
        dec = Cipher(algorithms.AES(key_for(password, salt)), modes.CBC(iv)).decryptor()
        padded = dec.update(ct) + dec.finalize()
        unpadder = padding.PKCS7(128).unpadder()
        data = unpadder.update(padded) + unpadder.finalize()
    return gzip.decompress(data) if use_gzip else data


def main() -> None:
    password = os.environ.get("PASSWORD", "").encode("utf-8")
    iv = bytes.fromhex(os.environ.get("IV_HEX", "00" * 16))
    use_gzip = os.environ.get("GZIP") == "1"
    cmd = sys.argv[1]
    if cmd == "answer":
        mac = hmac.new(os.environ["NONCE"].encode("utf-8"), password, hashlib.sha256).digest()
        sys.stdout.write(base64.b64encode(mac).decode("ascii"))
        return
    members = int(os.environ.get("GZIP_MEMBERS", "1"))

    def run(data: bytes) -> bytes:
        if cmd == "encode":
            return encode(data, password, iv, use_gzip, members)
        return decode(data, password, iv, use_gzip)

    files = sys.argv[2:]
    if not files:
        sys.stdout.buffer.write(run(sys.stdin.buffer.read()))
        return
    for src, dst in zip(files[::2], files[1::2]):
        with open(src, "rb") as f:
            data = f.read()
        with open(dst, "wb") as f:
            f.write(run(data))


if __name__ == "__main__":
    main()
