"""A second, independent implementation of the .qelvox container, for tests only.

It is built on the `cryptography` and `argon2` modules and shares no code with the core, so a file
that one implementation writes and the other reads proves the format from both sides.

Layout of a file: a 4096-byte header followed by the data area. Plain byte p is stored, encrypted,
at file offset 4096 + p. Each 512-byte sector is encrypted on its own with the data-encryption key
(DEK): AES-256-XTS with the sector number as tweak, or AES-CBC with the header's base IV advanced by
the sector number. A last partial sector is encrypted zero-padded to 512 bytes; the data area keeps
only its first (size mod 512) ciphertext bytes and the header keeps the whole 512 bytes at 3584.
The DEK is wrapped (RFC 3394) under the key-encryption key (KEK). Variant-5 files carry the KEK's
Argon2 parameters (ARGO record) and an HMAC-SHA-256 over the stored data and the header.

Run as a program it encrypts, decrypts or describes files (see --help).
"""

import argparse
import datetime
import hashlib
import hmac
import os
import struct
import sys
from dataclasses import dataclass, field
from typing import List, Optional

from argon2.low_level import Type as Argon2Type
from argon2.low_level import hash_secret_raw
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.keywrap import (InvalidUnwrap, aes_key_unwrap,
                                                    aes_key_wrap)

HEADER_SIZE = 4096
SECTOR = 512
MAGIC = b"vexmor(R) Ombrelune encrypted fi" + b"le\r\n" + b"\x1a"
DEK_INFO_MAGIC = 0x77FF22CD

MODE_CBC = 1
MODE_XTS = 2
MODE_CODES = {MODE_CBC: 3, MODE_XTS: 6}
MODE_FROM_CODE = {3: MODE_CBC, 6: MODE_XTS}

ALG_AES_CBC = 0x20001
ALG_AES_XTS = 0x2000C
ALG_DES_EDE = 0x20003
ALG_IDEA = 0x20004
# algorithm id -> (required block length in bits, algorithm index)
ALGORITHMS = {ALG_AES_CBC: (128, 1), ALG_AES_XTS: (128, 1), ALG_DES_EDE: (64, 2), ALG_IDEA: (128, 3)}

ARGON2_TYPES = {0: Argon2Type.D, 1: Argon2Type.I, 2: Argon2Type.ID}

# Header offsets.
OFF_VERSION = 136
OFF_VARIANT = 140
OFF_MODE = 144
OFF_IV = 168
OFF_DEK_INFO_SET = 208
OFF_KEK_ID = 212
KEK_ID_FIELD = 258
OFF_ARGO_PTR = 470
OFF_DEK_INFO_LEN = 472
OFF_DEK_INFO_MAGIC = 476
OFF_ALG = 484
OFF_DEK_BITS = 488
OFF_BLOCK_BITS = 492
OFF_WRAPPED = 500
WRAPPED_MAX = 76
OFF_CHECKSUM = 576
OFF_KEK_NAME = 584
KEK_NAME_FIELD = 256
OFF_XKSA = 848
OFF_ARGO = 856
SALT_MAX = 1024
OFF_HASH = 3492
OFF_HASH_KEY = 3496
OFF_MAC = 3528
OFF_TAIL_MARK = 3560
OFF_TAIL_OFFSET = 3568
OFF_TAIL_PADDING = 3576
OFF_TAIL_DATA = 3584

# Argon2 parameters the programs use for new keys.
STANDARD_ARGON2 = dict(memory_kib=262144, iterations=5, parallelism=1)


class QelvoxError(Exception):
    """Base of the reader's errors."""


class NotEncrypted(QelvoxError):
    """The bytes do not start with a valid header."""


class FormatError(QelvoxError):
    """The header is valid but a field breaks the format's limits, or the data area is malformed."""


class WrongKey(QelvoxError):
    """The KEK's checksum does not match the header, or the DEK does not unwrap."""


class IntegrityError(QelvoxError):
    """The HMAC over the file does not match."""


class Damaged(IntegrityError):
    """An encrypted file that cannot be read as it stands: it begins with the header's opening
    line but is cut short or its header is not valid, or its valid header breaks what every
    writer puts there (lengths, mode code, the hash beside an Argon2 record, UTF-16 texts)."""


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def i64(b, o):
    return struct.unpack_from("<q", b, o)[0]


# ---------------------------------------------------------------------------------------------
# Primitives


def aes_ecb_block(key: bytes, block: bytes) -> bytes:
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return enc.update(block) + enc.finalize()


def kek_checksum(kek: bytes, mode: int) -> bytes:
    """First 8 bytes of AES_KEK over 16 x 00 (CBC files) or 16 x FF (XTS files)."""
    block = b"\xff" * 16 if mode == MODE_XTS else b"\x00" * 16
    return aes_ecb_block(kek, block)[:8]


def xts_tweak(sector: int) -> bytes:
    return struct.pack("<Q", sector) + b"\x00" * 8


def cbc_iv(base_iv: bytes, sector: int) -> bytes:
    low = (struct.unpack_from("<Q", base_iv, 0)[0] + sector) & 0xFFFFFFFFFFFFFFFF
    return struct.pack("<Q", low) + base_iv[8:16]


def unit_cipher(dek: bytes, mode: int, iv: bytes):
    if mode == MODE_XTS:
        return Cipher(algorithms.AES(dek), modes.XTS(iv))
    return Cipher(algorithms.AES(dek), modes.CBC(iv))


def crypt_unit(dek: bytes, mode: int, iv: bytes, data: bytes, encrypt: bool) -> bytes:
    """One complete cipher operation (one XTS data unit or one CBC chain)."""
    c = unit_cipher(dek, mode, iv)
    ctx = c.encryptor() if encrypt else c.decryptor()
    return ctx.update(data) + ctx.finalize()


def argon2_kek(password: bytes, argon2_type: int, version: int, memory_kib: int, iterations: int,
               parallelism: int, salt: bytes, key_length: int) -> bytes:
    if argon2_type not in ARGON2_TYPES:
        raise FormatError("unknown Argon2 type %d" % argon2_type)
    return hash_secret_raw(secret=password, salt=salt, time_cost=iterations, memory_cost=memory_kib,
                           parallelism=parallelism, hash_len=key_length,
                           type=ARGON2_TYPES[argon2_type], version=version)


def derived_name(source: Optional[str], when: datetime.datetime) -> str:
    when = when.astimezone(datetime.timezone.utc)
    return "Derived_%s@%04d-%02d-%02dT%02d:%02d:%02dZ" % (
        source if source is not None else "Unnamed Key",
        when.year, when.month, when.day, when.hour, when.minute, when.second)


def derived_id(name: str) -> str:
    """GUID text of a derived key: MD5 over ten copies of the UTF-16LE name, upper-case hex."""
    h = hashlib.md5(name.encode("utf-16-le") * 10).hexdigest().upper()
    return "{%s-%s-%s-%s-%s}" % (h[0:8], h[8:12], h[12:16], h[16:20], h[20:32])


# ---------------------------------------------------------------------------------------------
# Header


@dataclass
class Argo:
    key_length: int
    argon2_type: int
    version: int
    memory_kib: int
    iterations: int
    parallelism: int
    salt: bytes


@dataclass
class Header:
    raw: bytes
    version: int
    variant: int
    mode: int               # 1 CBC, 2 XTS, 0 other
    algorithm_id: int
    algorithm_index: int
    iv: bytes
    kek_id: str
    kek_name: str
    wrapped_dek: bytes
    dek_bits: int
    checksum: bytes
    argo: Optional[Argo]
    has_hash: bool
    tail_offset: int
    tail_padding: int

    @property
    def hashed(self) -> bool:
        return self.variant == 5


def _utf16_field(h: bytes, off: int, units: int) -> str:
    raw = h[off:off + 2 * units]
    for i in range(0, len(raw), 2):
        if raw[i:i + 2] == b"\x00\x00":
            try:
                return raw[:i].decode("utf-16-le")
            except UnicodeDecodeError as e:
                raise Damaged("text field at %d is not UTF-16" % off) from e
    raise FormatError("text field at %d not terminated" % off)


def _legacy_id(h: bytes) -> bool:
    """A version-600, variant-1 id written as "0x" and a hexadecimal dump, which readers rewrite."""
    return (u32(h, OFF_VERSION) == 600 and u32(h, OFF_VARIANT) == 1
            and u16(h, OFF_KEK_ID) == ord("0") and u16(h, OFF_KEK_ID + 2) == ord("x"))


def has_opening_line(data: bytes) -> bool:
    """The file begins with the header's opening line (text, CR LF, byte 1A): it is an encrypted
    file, whatever follows."""
    return data[:len(MAGIC)] == MAGIC


def classify(data: bytes) -> str:
    """"encrypted", "damaged" or "plain", by the first bytes of a file, as every reader must
    decide before it treats a file as encrypted or as plain."""
    try:
        parse_header(data)
    except Damaged:
        return "damaged"
    except NotEncrypted:
        return "plain"
    return "encrypted"


def is_valid(h: bytes) -> bool:
    """The header validity test: the fields every reader checks before treating a file as encrypted."""
    if len(h) < HEADER_SIZE:
        return False
    version, variant = u32(h, OFF_VERSION), u32(h, OFF_VARIANT)
    alg, block = u32(h, OFF_ALG), u32(h, OFF_BLOCK_BITS)
    return (u32(h, 128) == 16 and u32(h, 132) == 32 and version in (600, 700)
            and variant in (1, 2, 5) and u32(h, 160) == 32 and u32(h, 164) == 688
            and u16(h, 468) == 0 and u16(h, 838) == 0 and u32(h, OFF_DEK_INFO_MAGIC) == DEK_INFO_MAGIC
            and alg in ALGORITHMS and ALGORITHMS[alg][0] == block
            and u32(h, OFF_TAIL_MARK) == 64 and u32(h, OFF_TAIL_PADDING) <= 511
            and not (version == 700 and variant == 5 and h[OFF_HASH:OFF_HASH + 4] != b"HASH"))


def parse_header(data: bytes) -> Header:
    """The header of a file. A file that begins with the opening line is encrypted: when it is
    cut short or its header is not valid it is Damaged, never NotEncrypted. A valid header
    without the opening line is encrypted too (the validity test does not read the text)."""
    if len(data) < HEADER_SIZE or not is_valid(data[:HEADER_SIZE]):
        if has_opening_line(data):
            raise Damaged("cut short" if len(data) < HEADER_SIZE else "header not valid")
        raise NotEncrypted("no valid header")
    h = bytes(data[:HEADER_SIZE])
    # Every writer keeps these limits; a header that breaks one has been damaged.
    dek_info_len = u32(h, OFF_DEK_INFO_LEN)
    if not 24 + 16 <= dek_info_len <= 24 + WRAPPED_MAX or (dek_info_len - 24) % 8:
        raise Damaged("DEK-info length %d out of range" % dek_info_len)
    if u32(h, OFF_MODE) not in MODE_FROM_CODE:
        raise Damaged("unknown mode code %d" % u32(h, OFF_MODE))
    argo = None
    argo_off = u16(h, OFF_ARGO_PTR)
    if argo_off:
        if (argo_off < OFF_XKSA or argo_off + 20 > HEADER_SIZE
                or h[argo_off:argo_off + 4] != b"ARGO"):
            raise Damaged("no ARGO record at %d" % argo_off)
        key_len, a_type, a_ver = u16(h, argo_off + 6), h[argo_off + 8], h[argo_off + 9]
        mem, iters, par, salt_len = (u32(h, argo_off + 10), u16(h, argo_off + 14),
                                     u16(h, argo_off + 16), u16(h, argo_off + 18))
        if salt_len > SALT_MAX or argo_off + 20 + salt_len > HEADER_SIZE:
            raise Damaged("ARGO salt reaches past the header")
        argo = Argo(key_len, a_type, a_ver, mem, iters, par, h[argo_off + 20:argo_off + 20 + salt_len])
        if u32(h, OFF_VARIANT) != 5:
            # Every file of a key with Argon2 parameters is written with the hash, in any version.
            raise Damaged("Argon2 record without integrity hash (variant %d)" % u32(h, OFF_VARIANT))
    alg = u32(h, OFF_ALG)
    try:
        kek_id = _utf16_field(h, OFF_KEK_ID, KEK_ID_FIELD // 2)
    except Damaged:
        if not _legacy_id(h):
            raise
        # Readers rewrite a legacy id from the low bytes of its units.
        raw = h[OFF_KEK_ID:OFF_KEK_ID + KEK_ID_FIELD]
        kek_id = bytes(raw[i] for i in range(0, len(raw), 2)).split(b"\0")[0].decode("latin-1")
    return Header(
        raw=h, version=u32(h, OFF_VERSION), variant=u32(h, OFF_VARIANT),
        mode=MODE_FROM_CODE.get(u32(h, OFF_MODE), 0), algorithm_id=alg,
        algorithm_index=ALGORITHMS[alg][1], iv=h[OFF_IV:OFF_IV + 16],
        kek_id=kek_id,
        kek_name=_utf16_field(h, OFF_KEK_NAME, KEK_NAME_FIELD // 2),
        wrapped_dek=h[OFF_WRAPPED:OFF_WRAPPED + dek_info_len - 24], dek_bits=u32(h, OFF_DEK_BITS),
        checksum=h[OFF_CHECKSUM:OFF_CHECKSUM + 8], argo=argo,
        has_hash=h[OFF_HASH:OFF_HASH + 4] == b"HASH",
        tail_offset=i64(h, OFF_TAIL_OFFSET), tail_padding=u32(h, OFF_TAIL_PADDING))


# ---------------------------------------------------------------------------------------------
# Reading


@dataclass
class Opened:
    header: Header
    kek: bytes
    dek: bytes
    plain: bytes
    warnings: List[str] = field(default_factory=list)


def kek_from_password(header: Header, password: bytes) -> bytes:
    a = header.argo
    if a is None:
        raise WrongKey("the file carries no Argon2 parameters; it opens only with its stored key")
    return argon2_kek(password, a.argon2_type, a.version, a.memory_kib, a.iterations, a.parallelism,
                      a.salt, a.key_length)


def decrypt(data: bytes, password: Optional[bytes] = None, kek: Optional[bytes] = None) -> Opened:
    """Decrypts a whole file given the password (ARGO files) or the raw KEK."""
    hdr = parse_header(data)
    if hdr.algorithm_index != 1:
        raise FormatError("only AES data can be read")
    if kek is None:
        if password is None:
            raise ValueError("password or KEK required")
        kek = kek_from_password(hdr, password)
    if kek_checksum(kek, hdr.mode) != hdr.checksum:
        raise WrongKey("KEK checksum does not match")
    try:
        dek = aes_key_unwrap(kek, hdr.wrapped_dek)
    except InvalidUnwrap as e:
        raise WrongKey("DEK does not unwrap") from e
    expected = 2 * len(kek) if hdr.mode == MODE_XTS else len(kek)
    if len(dek) != expected:
        raise FormatError("DEK of %d bytes for a %d-byte KEK" % (len(dek), len(kek)))

    stored = bytes(data[HEADER_SIZE:])
    size = len(stored)
    warnings = []
    if hdr.hashed:
        if not hdr.has_hash:
            raise IntegrityError("variant-5 file without integrity area")
        hkey = crypt_unit(dek, hdr.mode, b"\x00" * 16, hdr.raw[OFF_HASH_KEY:OFF_HASH_KEY + 32], False)
        zeroed = hdr.raw[:OFF_MAC] + b"\x00" * 32 + hdr.raw[OFF_MAC + 32:]
        mac = hmac.new(hkey, stored + zeroed, hashlib.sha256).digest()
        if not hmac.compare_digest(mac, hdr.raw[OFF_MAC:OFF_MAC + 32]):
            raise IntegrityError("integrity hash is corrupt")

    rem = size % SECTOR
    full = size - rem
    sector_iv = (lambda n: xts_tweak(n)) if hdr.mode == MODE_XTS else (lambda n: cbc_iv(hdr.iv, n))
    out = bytearray()
    for off in range(0, full, SECTOR):
        out += crypt_unit(dek, hdr.mode, sector_iv(off // SECTOR), stored[off:off + SECTOR], False)
    if rem:
        if hdr.tail_offset != full:
            warnings.append("tail offset %d, expected %d" % (hdr.tail_offset, full))
        if hdr.tail_padding != SECTOR - rem:
            warnings.append("tail padding %d, expected %d" % (hdr.tail_padding, SECTOR - rem))
        tail_ct = hdr.raw[OFF_TAIL_DATA:OFF_TAIL_DATA + SECTOR]
        if tail_ct[:rem] != stored[full:]:
            warnings.append("stored partial sector differs from the tail record")
        out += crypt_unit(dek, hdr.mode, sector_iv(full // SECTOR), tail_ct, False)[:rem]
    return Opened(hdr, kek, dek, bytes(out), warnings)


# ---------------------------------------------------------------------------------------------
# Writing


@dataclass
class Written:
    data: bytes
    kek: bytes
    dek: bytes
    kek_id: str
    kek_name: str
    hash_key: Optional[bytes]


def encrypt(plain: bytes, *, mode: int = MODE_XTS, password: Optional[bytes] = None,
            kek: Optional[bytes] = None, kek_id: Optional[str] = None, kek_name: Optional[str] = None,
            memory_kib: int = 64, iterations: int = 1, parallelism: int = 1, argon2_type: int = 2,
            salt: Optional[bytes] = None, source_name: str = "local",
            when: Optional[datetime.datetime] = None, dek: Optional[bytes] = None,
            iv32: Optional[bytes] = None, hash_key: Optional[bytes] = None,
            version: int = 700, variant: Optional[int] = None) -> Written:
    """Encrypts `plain` into a whole file.

    With `password`: a KEK derived with Argon2 (variant 5: ARGO record and integrity hash); id and
    name default to the derived name of `source_name` at `when` and its GUID. With `kek`: a raw
    32-byte KEK (variant 2), `kek_id` and `kek_name` required; give `salt` as well to write a
    variant-5 file for a stored KEK that carries its Argon2 parameters. `version` and `variant`
    override the header's (600 and 1 are read by the core, never written by it); variant 5 always
    brings the integrity hash.
    """
    if mode not in MODE_CODES:
        raise ValueError("mode must be 1 (CBC) or 2 (XTS)")
    argo = None
    if password is not None:
        salt = os.urandom(16) if salt is None else salt
        argo = Argo(32, argon2_type, 19, memory_kib, iterations, parallelism, salt)
        kek = argon2_kek(password, argon2_type, 19, memory_kib, iterations, parallelism, salt, 32)
        if kek_name is None:
            kek_name = derived_name(source_name, when or datetime.datetime.now(datetime.timezone.utc))
        if kek_id is None:
            kek_id = derived_id(kek_name)
    else:
        if kek is None or kek_id is None or kek_name is None:
            raise ValueError("a raw KEK needs an id and a name")
        if salt is not None:
            argo = Argo(32, argon2_type, 19, memory_kib, iterations, parallelism, salt)
    if variant is None:
        variant = 5 if argo is not None else 2

    dek_len = 2 * len(kek) if mode == MODE_XTS else len(kek)
    dek = os.urandom(dek_len) if dek is None else dek
    assert len(dek) == dek_len
    wrapped = aes_key_wrap(kek, dek)
    id_b, name_b = kek_id.encode("utf-16-le"), kek_name.encode("utf-16-le")
    if len(id_b) + 2 > KEK_ID_FIELD or len(name_b) + 2 > KEK_NAME_FIELD:
        raise ValueError("id or name too long")

    h = bytearray(HEADER_SIZE)
    h[0:len(MAGIC)] = MAGIC
    struct.pack_into("<IIIIII", h, 128, 16, 32, version, variant, MODE_CODES[mode], 16)
    struct.pack_into("<II", h, 160, 32, 688)
    h[OFF_IV:OFF_IV + 32] = os.urandom(32) if iv32 is None else iv32
    struct.pack_into("<H", h, OFF_DEK_INFO_SET, 1)
    h[OFF_KEK_ID:OFF_KEK_ID + len(id_b)] = id_b
    struct.pack_into("<H", h, OFF_ARGO_PTR, OFF_ARGO if argo else 0)
    struct.pack_into("<IIIIIII", h, OFF_DEK_INFO_LEN, len(wrapped) + 24, DEK_INFO_MAGIC, 1,
                     ALG_AES_XTS if mode == MODE_XTS else ALG_AES_CBC, dek_len * 8, 128, 0)
    h[OFF_WRAPPED:OFF_WRAPPED + len(wrapped)] = wrapped
    h[OFF_CHECKSUM:OFF_CHECKSUM + 8] = kek_checksum(kek, mode)
    h[OFF_KEK_NAME:OFF_KEK_NAME + len(name_b)] = name_b
    if argo:
        rec = struct.pack("<4sHHBBIHHH", b"ARGO", 20 + len(argo.salt), argo.key_length,
                          argo.argon2_type, argo.version, argo.memory_kib, argo.iterations,
                          argo.parallelism, len(argo.salt)) + argo.salt
        h[OFF_XKSA:OFF_XKSA + 8] = b"XKSA" + struct.pack("<I", 8 + len(rec))
        h[OFF_ARGO:OFF_ARGO + len(rec)] = rec
    struct.pack_into("<I", h, OFF_TAIL_MARK, 64)

    sector_iv = (lambda n: xts_tweak(n)) if mode == MODE_XTS else (lambda n: cbc_iv(bytes(h[OFF_IV:OFF_IV + 16]), n))
    stored = bytearray()
    rem = len(plain) % SECTOR
    full = len(plain) - rem
    for off in range(0, full, SECTOR):
        stored += crypt_unit(dek, mode, sector_iv(off // SECTOR), plain[off:off + SECTOR], True)
    if rem:
        last = crypt_unit(dek, mode, sector_iv(full // SECTOR),
                          plain[full:] + b"\x00" * (SECTOR - rem), True)
        stored += last[:rem]
        struct.pack_into("<qI", h, OFF_TAIL_OFFSET, full, SECTOR - rem)
        h[OFF_TAIL_DATA:OFF_TAIL_DATA + SECTOR] = last

    if variant == 5:
        hash_key = os.urandom(32) if hash_key is None else hash_key
        h[OFF_HASH:OFF_HASH + 4] = b"HASH"
        h[OFF_HASH_KEY:OFF_HASH_KEY + 32] = crypt_unit(dek, mode, b"\x00" * 16, hash_key, True)
        h[OFF_MAC:OFF_MAC + 32] = hmac.new(hash_key, bytes(stored) + bytes(h), hashlib.sha256).digest()
    else:
        hash_key = None
    return Written(bytes(h) + bytes(stored), kek, dek, kek_id, kek_name, hash_key)


# ---------------------------------------------------------------------------------------------
# Command line


def _mode(text: str) -> int:
    return {"xts": MODE_XTS, "cbc": MODE_CBC}[text.lower()]


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description="Independent reader and writer of .qelvox files")
    sub = p.add_subparsers(dest="cmd", required=True)
    e = sub.add_parser("encrypt")
    e.add_argument("src")
    e.add_argument("dst")
    e.add_argument("--mode", type=_mode, default=MODE_XTS)
    e.add_argument("--password")
    e.add_argument("--kek", help="raw KEK in hex (variant 2 unless --salt is given)")
    e.add_argument("--id")
    e.add_argument("--name")
    e.add_argument("--memory", type=int, default=64)
    e.add_argument("--iterations", type=int, default=1)
    e.add_argument("--parallelism", type=int, default=1)
    e.add_argument("--salt", help="hex")
    d = sub.add_parser("decrypt")
    d.add_argument("src")
    d.add_argument("dst")
    d.add_argument("--password")
    d.add_argument("--kek")
    i = sub.add_parser("info")
    i.add_argument("src")
    a = p.parse_args(argv)

    try:
        if a.cmd == "encrypt":
            with open(a.src, "rb") as f:
                plain = f.read()
            w = encrypt(plain, mode=a.mode,
                        password=a.password.encode() if a.password is not None else None,
                        kek=bytes.fromhex(a.kek) if a.kek else None, kek_id=a.id, kek_name=a.name,
                        memory_kib=a.memory, iterations=a.iterations, parallelism=a.parallelism,
                        salt=bytes.fromhex(a.salt) if a.salt else None)
            with open(a.dst, "wb") as f:
                f.write(w.data)
            print("id=%s name=%s kek=%s" % (w.kek_id, w.kek_name, w.kek.hex()))
        elif a.cmd == "decrypt":
            with open(a.src, "rb") as f:
                data = f.read()
            o = decrypt(data, password=a.password.encode() if a.password is not None else None,
                        kek=bytes.fromhex(a.kek) if a.kek else None)
            for w in o.warnings:
                print("warning: " + w, file=sys.stderr)
            with open(a.dst, "wb") as f:
                f.write(o.plain)
        else:
            with open(a.src, "rb") as f:
                hdr = parse_header(f.read(HEADER_SIZE))
            print("version=%d variant=%d mode=%d alg=%#x id=%s name=%s argo=%s tail=(%d,%d)" % (
                hdr.version, hdr.variant, hdr.mode, hdr.algorithm_id, hdr.kek_id, hdr.kek_name,
                hdr.argo, hdr.tail_offset, hdr.tail_padding))
    except QelvoxError as ex:
        print("%s: %s" % (type(ex).__name__, ex), file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
