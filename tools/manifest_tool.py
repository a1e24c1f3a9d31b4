"""The update files' signed manifest (QLSTEP1.MANIFEST) made and checked with Python's own
Ed25519 (the cryptography package), apart from the program's: the tests use it to show that
a manifest any Ed25519 tool makes is accepted, and that the server's can be checked by any.

    /usr/bin/python3 tools/manifest_tool.py sign --dir FOLDER --expires 2027-01-31T00:00:00Z
        Makes a new key, writes FOLDER/QLSTEP1.MANIFEST listing every regular file of FOLDER
        (sorted by name) and prints the public key in Base64.
    /usr/bin/python3 tools/manifest_tool.py verify --dir FOLDER --key BASE64
        Checks FOLDER/QLSTEP1.MANIFEST: the signature under the key, then the size and
        SHA-256 digest of every file it lists. Prints "verified N files" and exits 0, or says
        what is wrong and exits 1.
"""

import argparse
import base64
import binascii
import hashlib
import os
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

MANIFEST = "QLSTEP1.MANIFEST"


def sign(folder, expires):
    key = ed25519.Ed25519PrivateKey.generate()
    lines = ["QLSTEP1-MANIFEST 1", "expires " + expires]
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if name.upper().startswith(MANIFEST) or not os.path.isfile(path) or os.path.islink(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        lines.append("sha256 %s %d %s" % (hashlib.sha256(data).hexdigest(), len(data), name))
    body = "".join(line + "\r\n" for line in lines).encode("ascii")
    signature = base64.b64encode(key.sign(body))
    with open(os.path.join(folder, MANIFEST), "wb") as f:
        f.write(body + b"signature " + signature + b"\r\n")
    public = key.public_key().public_bytes(serialization.Encoding.Raw,
                                           serialization.PublicFormat.Raw)
    print(base64.b64encode(public).decode("ascii"))
    return 0


def verify(folder, key_base64):
    with open(os.path.join(folder, MANIFEST), "rb") as f:
        text = f.read()
    if not text.endswith(b"\r\n"):
        print("the manifest does not end with CR LF")
        return 1
    lines = text[:-2].split(b"\r\n")
    if not lines[-1].startswith(b"signature "):
        print("the last line is not the signature line")
        return 1
    body = text[:len(text) - len(lines[-1]) - 2]
    try:
        signature = base64.b64decode(lines[-1][len(b"signature "):], validate=True)
        public = ed25519.Ed25519PublicKey.from_public_bytes(
            base64.b64decode(key_base64, validate=True))
        public.verify(signature, body)
    except (InvalidSignature, ValueError, binascii.Error) as e:
        print("the signature does not verify: %r" % e)
        return 1
    if lines[0] != b"QLSTEP1-MANIFEST 1" or not lines[1].startswith(b"expires "):
        print("the manifest does not start with its header and expiry")
        return 1
    files = lines[2:-1]
    for line in files:
        word, digest, size, name = line.decode("ascii").split(" ", 3)
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        if word != "sha256" or hashlib.sha256(data).hexdigest() != digest or len(data) != int(size):
            print("%s does not match its line %r" % (name, line))
            return 1
    print("verified %d files" % len(files))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    sign_command = commands.add_parser("sign")
    sign_command.add_argument("--dir", required=True)
    sign_command.add_argument("--expires", required=True)
    verify_command = commands.add_parser("verify")
    verify_command.add_argument("--dir", required=True)
    verify_command.add_argument("--key", required=True)
    args = parser.parse_args()
    if args.command == "sign":
        return sign(args.dir, args.expires)
    return verify(args.dir, args.key)


if __name__ == "__main__":
    sys.exit(main())
