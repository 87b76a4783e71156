#!/usr/bin/env python3
"""Draws the application icons in icons/ from the logo ui/mark.svg.

Run after changing the logo, and commit what it writes:
    python3 scripts/make-icons.py
Needs rsvg-convert (Debian package librsvg2-bin).
"""

import struct
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SOURCE = ROOT / "ui" / "mark.svg"
OUT = ROOT / "icons"

# Sizes held by the Windows icon file (each stored as 32-bit PNG).
ICO_SIZES = [16, 24, 32, 48, 64, 256]
# macOS icon types and the pixel size each holds.
ICNS_TYPES = [
    (b"icp4", 16), (b"icp5", 32), (b"ic11", 32), (b"icp6", 64), (b"ic12", 64),
    (b"ic07", 128), (b"ic08", 256), (b"ic13", 256), (b"ic09", 512), (b"ic14", 512),
    (b"ic10", 1024),
]


def render(size: int) -> bytes:
    result = subprocess.run(
        ["rsvg-convert", "--width", str(size), "--height", str(size), "--format", "png", str(SOURCE)],
        check=True, capture_output=True)
    if not result.stdout.startswith(b"\x89PNG\r\n\x1a\n"):
        sys.exit(f"rsvg-convert gave no PNG for {size} px")
    return result.stdout


def ico(pngs: dict[int, bytes]) -> bytes:
    header = struct.pack("<HHH", 0, 1, len(ICO_SIZES))
    entries, data = b"", b""
    offset = len(header) + 16 * len(ICO_SIZES)
    for size in ICO_SIZES:
        png = pngs[size]
        side = 0 if size >= 256 else size  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
    return header + entries + data


def icns(pngs: dict[int, bytes]) -> bytes:
    body = b"".join(kind + struct.pack(">I", 8 + len(pngs[size])) + pngs[size] for kind, size in ICNS_TYPES)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main() -> None:
    sizes = set(ICO_SIZES) | {size for _, size in ICNS_TYPES} | {128}
    pngs = {size: render(size) for size in sorted(sizes)}
    OUT.mkdir(exist_ok=True)
    files = {
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.ico": ico(pngs),
        "icon.icns": icns(pngs),
    }
    for name, data in files.items():
        (OUT / name).write_bytes(data)
        print(f"icons/{name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
