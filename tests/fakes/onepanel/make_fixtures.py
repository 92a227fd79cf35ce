#!/usr/bin/env python3
"""Writes the fixtures of the fake 1Panel catalogue host into one folder.

    make_fixtures.py <folder>

catalog/*.zip  catalogue archives: a good one, every shape the ZIP checks
               refuse, and 1 MiB documents compressed to exactly 5,217 and
               5,216 bytes (ratio 200 and 201);
json/*.json    catalogue documents: one record per parse rule, and broken ones;
compose/*.yml  Compose files of versions;
logos/*        logos: PNG 64x64, PNG 5000x10, PNG 0x5, a cut PNG, JPEG, WebP
               4096x4096, GIF and an SVG with an XML declaration.

Archives are written byte by byte (not through a ZIP library), so that their
headers can lie exactly as a test needs.
"""
import json
import os
import struct
import sys
import zlib

MIB = 1 << 20
# Written into the documents as the bare literal 1e3 (a JSON encoder would
# write 1000.0).
LITERAL_1E3 = "@literal-1e3@"


# ---- catalogue documents ----------------------------------------------------

def version(name, modified, files=("docker-compose.yml",), fields=None):
    v = {"id": "v-" + name, "name": name, "lastModified": modified, "files": [{"name": f} for f in files]}
    if fields is not None:
        v["additionalProperties"] = {"formFields": fields}
    return v


def record(key, type_="website", versions=None, **extra):
    r = {"id": "", "additionalProperties": {"key": key, "type": type_}, "versions": versions or [version("1.0", 1)]}
    for k, v in extra.items():
        if k.startswith("prop_"):
            r["additionalProperties"][k[5:]] = v
        else:
            r[k] = v
    return r


def rules_document():
    """One record per parse rule; the comment says what the test expects."""
    apps = [
        # Key and type from additionalProperties, blanks around, type in capitals: taken as wordpress.
        record(" wordpress ", " Website ", [
            version("6.4", 20, fields=[
                {"default": LITERAL_1E3, "envKey": "LIMIT", "type": "number", "required": True},
                {"default": "", "envKey": "DB_PASSWORD", "type": "password", "random": True, "rule": "paramComplexity"},
                {"envKey": "NOTE", "type": "text"}])],
               prop_name="WordPress", prop_shortDescZh="博客", prop_shortDescEn="Blog",
               prop_tags=["", "Website", "CMS"], prop_architectures=["aarch64", "", "AMD64 ", "x86_64"],
               title=" WordPress title ", tags=["Other"]),
        # Type runtime and an empty type: skipped.
        record("php8", "runtime"),
        record("emptytype", ""),
        # The first redis has no Compose version; the second is taken.
        record("redis", versions=[version("7.0", 5, files=("README.md",))]),
        record("redis", versions=[version("7.2", 6)], name="Redis"),
        # A key already taken: skipped.
        record("wordpress", versions=[version("9.9", 99)], name="Second WordPress"),
        # 1.0 and 2.0 with the same stamp and the file in other case: 2.0; "a..b"
        # and "v 1" are never chosen, even when newer.
        record("ties", versions=[version("1.0", 7, files=("Docker-Compose.yml",)),
                                 version("2.0", 7, files=(" docker-compose.YML ",)),
                                 version("..", 100), version("v 1", 100), version("3.0", 100, files=("compose.yml",))]),
        # An invalid key, and no key at all: skipped.
        record("-bad"),
        record(""),
        # The key from "id" when additionalProperties has none; the name falls
        # back to the title, the description to "description", the category
        # to "tags".
        {"id": "from-id", "title": "From Id", "description": "plain", "tags": [" ", "Tools"],
         "additionalProperties": {"type": "website"}, "versions": [version("1", 3)]},
        # No name anywhere: the key is the name.
        record("Zeta"),
        # Same lower-cased name as another: ordered by key.
        record("alpha-b", name="Alpha"),
        record("alpha-a", name="alpha"),
    ]
    return {"apps": apps, "ignored": {"anything": [1, 2.5, None]}}


def listing_document():
    """For the listing pass; the tests serve the Compose files."""
    return {"apps": [
        record("alpha", name="Alpha", title="Alpha title", description="First", prop_tags=["Tools"]),
        record("armonly", name="Arm only", prop_architectures=["arm64", "aarch64"]),
        record("bravo", name="Bravo", prop_architectures=["x86_64"]),  # its Compose file is refused
        record("charlie", name="Charlie"),  # its Compose file is missing
        # A required field without a default: the form cannot be answered.
        record("delta", name="Delta", versions=[version("2.0", 4, fields=[
            {"envKey": "NEEDED", "type": "text", "required": True}])]),
    ]}


def service_document():
    """For the store service: web asks for a port and draws a password,
    refused has a Compose file the normaliser refuses (served by the tests),
    armonly runs on arm64 only."""
    return {"apps": [
        record("web", name="Web", description="Serves pages", prop_tags=["Tools"], versions=[
            version("1.0", 10, fields=[
                {"default": 8080, "envKey": "PANEL_APP_PORT_HTTP", "type": "number", "required": True},
                {"default": "", "envKey": "DB_PASSWORD", "type": "password", "random": True, "required": True}])]),
        record("refused", name="Refused"),
        record("armonly", name="Arm only", prop_architectures=["arm64"]),
    ]}


def encode(doc):
    return json.dumps(doc, indent=1).replace('"%s"' % LITERAL_1E3, "1e3").encode()


def write_json_fixtures(out):
    docs = {
        "rules": rules_document(),
        "empty-apps": {"apps": []},
        "none-installable": {"apps": [record("a", "runtime"), record("b", versions=[version("1", 1, files=())])]},
        "wrong-type": {"apps": [record("a", versions=[version("1", "yesterday")])]},
        "float-stamp": {"apps": [record("a", versions=[version("1", 1.5)])]},
        "apps-object": {"apps": {"a": 1}},
        "single": {"apps": [record("solo", versions=[version("1.0", 1)], name="Solo")]},
        "listing": listing_document(),
        "service": service_document(),
        "many": {"apps": [record("app%02d" % i, name="App %02d" % i) for i in range(30)]},
    }
    for name, doc in docs.items():
        write(out, "json/%s.json" % name, encode(doc))
    write(out, "json/not-json.json", b"{\"apps\": [")
    return docs


# ---- ZIP archives -------------------------------------------------------------

def deflate_raw(data, level=9):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def zip_archive(entries, zip64_locator=False):
    """entries: dicts with name, data, and optional method (0/8/other), flags,
    crc, csize, usize, compressed (the stored bytes), external, creator,
    extra."""
    body, central = b"", b""
    for e in entries:
        data = e.get("data", b"")
        method = e.get("method", 8)
        compressed = e.get("compressed")
        if compressed is None:
            compressed = deflate_raw(data) if method == 8 else data
        crc = e.get("crc", zlib.crc32(data) & 0xFFFFFFFF)
        csize = e.get("csize", len(compressed))
        usize = e.get("usize", len(data))
        name = e["name"].encode()
        extra = e.get("extra", b"")
        flags = e.get("flags", 0)
        offset = len(body)
        body += struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, flags, method, 0, 0x21, crc, csize, usize,
                            len(name), len(extra)) + name + extra + compressed
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, e.get("creator", 0x031E), 20, flags, method, 0,
                               0x21, crc, csize, usize, len(name), len(extra), 0, 0, 0,
                               e.get("external", 0o100644 << 16), offset) + name + extra
    end = b""
    if zip64_locator:
        end += struct.pack("<IIQI", 0x07064b50, 0, len(body) + len(central), 1)
    end += struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(entries), len(entries), len(central), len(body), 0)
    return body + central + end


def deflate_to_exact_size(head, total, target):
    """A raw deflate stream of exactly `target` bytes whose content is `head`,
    then spaces, then "}" -- `total` bytes in all: the head and most spaces
    are compressed, the rest follows as one stored block."""
    tail_len = 0
    for _ in range(20):
        a = head + b" " * (total - len(head) - tail_len)
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        packed = c.compress(a) + c.flush(zlib.Z_SYNC_FLUSH)
        want_tail = target - len(packed) - 5  # one final stored block: header byte, LEN, NLEN
        if want_tail == tail_len:
            tail = b" " * (tail_len - 1) + b"}"
            stream = packed + struct.pack("<BHH", 1, tail_len, tail_len ^ 0xFFFF) + tail
            assert len(stream) == target and len(a) + len(tail) == total
            assert zlib.decompress(stream, -15) == a + tail
            json.loads(a + tail)
            return a + tail, stream
        tail_len = want_tail
    raise SystemExit("could not reach %d compressed bytes" % target)


def write_zip_fixtures(out, docs):
    good = encode(docs["rules"])
    single = encode(docs["single"])
    zips = {
        "good": [{"name": "1panel.json", "data": good}],
        "stored": [{"name": "1panel.json", "data": good, "method": 0}],
        "two-entries": [{"name": "1panel.json", "data": good}, {"name": "README.md", "data": b"hi"}],
        "no-entries": [],
        "nested": [{"name": "data/1panel.json", "data": good}],
        "other-case": [{"name": "1Panel.json", "data": good}],
        "folder": [{"name": "1panel.json/", "data": b"", "method": 0, "external": (0o40755 << 16) | 0x10}],
        "folder-attribute": [{"name": "1panel.json", "data": b"", "method": 0, "external": 0o40755 << 16}],
        "encrypted": [{"name": "1panel.json", "data": good, "flags": 1}],
        "too-large": [{"name": "1panel.json", "data": good, "usize": 16 * MIB + 1}],
        "ratio-invalid": [{"name": "1panel.json", "data": b"", "usize": 10, "compressed": b""}],
        "both-empty": [{"name": "1panel.json", "data": b""}],
        "bad-crc": [{"name": "1panel.json", "data": good, "crc": (zlib.crc32(good) ^ 1) & 0xFFFFFFFF}],
        "zip64-sizes": [{"name": "1panel.json", "data": good, "usize": 0xFFFFFFFF}],
        "zip64-extra": [{"name": "1panel.json", "data": good,
                         "extra": struct.pack("<HHQQ", 1, 16, len(good), len(good))}],
        "method-bzip2": [{"name": "1panel.json", "data": good, "method": 12}],
        "size-short": [{"name": "1panel.json", "data": good, "usize": len(good) - 1}],
        "size-long": [{"name": "1panel.json", "data": good, "usize": len(good) + 1}],
        "cut-stream": [{"name": "1panel.json", "data": good, "compressed": deflate_raw(good)[:-20]}],
        "corrupt-stream": [{"name": "1panel.json", "data": good, "compressed": b"\xff" * 64}],
        "single": [{"name": "1panel.json", "data": single}],
        "listing": [{"name": "1panel.json", "data": encode(docs["listing"])}],
        "service": [{"name": "1panel.json", "data": encode(docs["service"])}],
        "many": [{"name": "1panel.json", "data": encode(docs["many"])}],
    }
    for name, entries in zips.items():
        write(out, "catalog/%s.zip" % name, zip_archive(entries))
    write(out, "catalog/zip64-locator.zip", zip_archive(zips["good"], zip64_locator=True))
    write(out, "catalog/not-a-zip.zip", b"PK\x03\x04 this is not an archive")
    # Outside the archive's bounds: the directory offset points past the end record.
    broken = bytearray(zip_archive(zips["single"]))
    struct.pack_into("<I", broken, len(broken) - 6, 0x7FFFFFFF)
    write(out, "catalog/directory-outside.zip", bytes(broken))

    head = encode(docs["single"]).rstrip()[:-1]  # without its closing brace
    for name, target in (("ratio-200", 5217), ("ratio-201", 5216)):
        content, stream = deflate_to_exact_size(head, MIB, target)
        write(out, "catalog/%s.zip" % name, zip_archive([{"name": "1panel.json", "data": content,
                                                         "compressed": stream}]))


# ---- Compose files and logos --------------------------------------------------

def png(width, height, pixels=True):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    raw = b"".join(b"\x00" + b"\x80\x40\x20" * width for _ in range(height)) if pixels else b""
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def webp_lossless(width, height):
    bits = (width - 1) | ((height - 1) << 14)
    payload = b"\x2f" + struct.pack("<I", bits) + b"\x00" * 11
    chunk = b"VP8L" + struct.pack("<I", len(payload)) + payload
    return b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"WEBP" + chunk


def jpeg(width, height):
    app0 = b"\xff\xe0" + struct.pack(">H", 16) + b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
    sof = b"\xff\xc0" + struct.pack(">HBHHB", 17, 8, height, width, 3) + b"\x01\x11\x00\x02\x11\x01\x03\x11\x01"
    return b"\xff\xd8" + app0 + sof + b"\xff\xd9"


def write_media_fixtures(out):
    write(out, "compose/wordpress-6.4.yml",
          b"services:\n  wordpress:\n    image: wordpress:6.4\n    ports:\n      - \"${PANEL_APP_PORT_HTTP}:80\"\n")
    write(out, "logos/logo-64.png", png(64, 64))
    write(out, "logos/logo-5000x10.png", png(5000, 10))
    write(out, "logos/logo-0x5.png", png(0, 5, pixels=False))
    write(out, "logos/logo-cut.png", png(64, 64)[:12])
    write(out, "logos/logo.jpg", jpeg(32, 16))
    write(out, "logos/logo-4096.webp", webp_lossless(4096, 4096))
    write(out, "logos/logo-4097.webp", webp_lossless(4097, 1))
    write(out, "logos/logo.gif", b"GIF89a\x10\x00\x10\x00\x00\x00\x00;")
    # Namespace name below is an identifier only: never fetched or resolved.
    write(out, "logos/logo.svg", b'<?xml version="1.0" encoding="UTF-8"?>\n'
          b'<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect width="64" height="64"/></svg>\n')


def write(out, name, data):
    path = os.path.join(out, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: make_fixtures.py <folder>")
    out = sys.argv[1]
    docs = write_json_fixtures(out)
    write_zip_fixtures(out, docs)
    write_media_fixtures(out)


if __name__ == "__main__":
    main()
