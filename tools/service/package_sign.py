"""Signs launcher packages in the format the launcher's updater checks (Python standard library only).

A secret key file is two lines: "untrusted comment: ..." and the Base64 of the algorithm "Ed", the
key-derivation algorithm (two zero bytes: the key is stored unencrypted), the checksum algorithm,
a 32-byte salt, two 8-byte limits, then the 8-byte key id, the 64-byte Ed25519 secret key (seed,
then public key) and a 32-byte checksum. A signature file is four lines: "untrusted comment: ...",
the Base64 of "ED", the key id and the Ed25519 signature of the package's BLAKE2b-512 digest,
"trusted comment: {text}", and the Base64 of the Ed25519 signature of the first signature's 64
bytes followed by the trusted comment's text.

Ed25519 is written out here (RFC 8032) because the standard library has none; it signs a few
packages at start-up, so plain integer arithmetic is fast enough.
"""

import base64
import hashlib

_P = 2**255 - 19
_Q = 2**252 + 27742317777372353535851937790883648493
_D = -121665 * pow(121666, _P - 2, _P) % _P
_SQRT_M1 = pow(2, (_P - 1) // 4, _P)

_SECRET_KEY_BYTES = 158
_UNENCRYPTED = b"\x00\x00"


def _recover_x(y, sign):
    x2 = (y * y - 1) * pow(_D * y * y + 1, _P - 2, _P)
    x = pow(x2, (_P + 3) // 8, _P)
    if (x * x - x2) % _P != 0:
        x = x * _SQRT_M1 % _P
    if (x & 1) != sign:
        x = _P - x
    return x


_GY = 4 * pow(5, _P - 2, _P) % _P
_GX = _recover_x(_GY, 0)
_G = (_GX, _GY, 1, _GX * _GY % _P)


def _add(a, b):
    pa = (a[1] - a[0]) * (b[1] - b[0]) % _P
    pb = (a[1] + a[0]) * (b[1] + b[0]) % _P
    pc = 2 * a[3] * b[3] * _D % _P
    pd = 2 * a[2] * b[2] % _P
    e, f, g, h = pb - pa, pd - pc, pd + pc, pb + pa
    return (e * f % _P, g * h % _P, f * g % _P, e * h % _P)


def _mul(s, point):
    result = (0, 1, 1, 0)
    while s > 0:
        if s & 1:
            result = _add(result, point)
        point = _add(point, point)
        s >>= 1
    return result


def _compress(point):
    zinv = pow(point[2], _P - 2, _P)
    x = point[0] * zinv % _P
    y = point[1] * zinv % _P
    return (y | ((x & 1) << 255)).to_bytes(32, "little")


def _hash_mod_q(data):
    return int.from_bytes(hashlib.sha512(data).digest(), "little") % _Q


def _expand(seed):
    h = hashlib.sha512(seed).digest()
    a = int.from_bytes(h[:32], "little")
    a &= (1 << 254) - 8
    a |= 1 << 254
    return a, h[32:]


def public_key(seed):
    a, _prefix = _expand(seed)
    return _compress(_mul(a, _G))


def ed25519_sign(seed, message):
    a, prefix = _expand(seed)
    public = _compress(_mul(a, _G))
    r = _hash_mod_q(prefix + message)
    r_bytes = _compress(_mul(r, _G))
    s = (r + _hash_mod_q(r_bytes + public + message) * a) % _Q
    return r_bytes + s.to_bytes(32, "little")


class SigningKey:
    """An unencrypted secret key, read from its file's text."""

    def __init__(self, text):
        lines = text.splitlines()
        if len(lines) < 2 or not lines[0].startswith("untrusted comment:"):
            raise ValueError("secret key file: expected a comment line and a key line")
        raw = base64.b64decode(lines[1].strip(), validate=True)
        if len(raw) != _SECRET_KEY_BYTES or raw[:2] != b"Ed":
            raise ValueError("secret key file: not an Ed25519 secret key")
        if raw[2:4] != _UNENCRYPTED:
            raise ValueError("secret key file: the key is encrypted")
        keynum = raw[54:]
        self.key_id = keynum[:8]
        self.seed = keynum[8:40]
        if public_key(self.seed) != keynum[40:72]:
            raise ValueError("secret key file: the public half does not match the secret half")

    @classmethod
    def from_file(cls, path):
        with open(path, "r", encoding="ascii") as f:
            return cls(f.read())

    def sign_file_text(self, data, trusted_comment):
        """The signature file's text for the package bytes and the trusted comment."""
        digest = hashlib.blake2b(data, digest_size=64).digest()
        signature = ed25519_sign(self.seed, digest)
        comment = trusted_comment.encode("utf-8")
        global_signature = ed25519_sign(self.seed, signature + comment)
        return "".join([
            "untrusted comment: signature from the quarvel play service\n",
            base64.b64encode(b"ED" + self.key_id + signature).decode("ascii") + "\n",
            "trusted comment: " + trusted_comment + "\n",
            base64.b64encode(global_signature).decode("ascii") + "\n",
        ])
