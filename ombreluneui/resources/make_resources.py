#!/usr/bin/python3
"""Makes the desktop program's images and documents in this folder.

    /usr/bin/python3 make_resources.py [output folder]

Images (PNG, drawn with Pillow): headerimage.png (the 60-pixel header band: the header red with a
crescent under an umbrella arc at its right end), cog.png and cog_white.png (24 x 24 settings cog,
dark and white), splash.png (shown while a file is opened for viewing). Documents: the licence
agreement in English and German as small PDF files written directly, and License.txt with the
licences of the libraries the program links. The output is the same at every run, so the
committed files change only when this script does.
"""
import math
import os
import sys
import zlib

from PIL import Image, ImageDraw, ImageFont

HEADER_RED = (200, 16, 46)
SUPERSAMPLE = 4

OUT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__)))


def save_png(image, name):
    # No time stamp or other varying chunk: the same pixels give the same bytes.
    image.save(os.path.join(OUT, name), "PNG", optimize=True)


def emblem(size, colour):
    """The program's mark on a transparent square: an umbrella arc with a crescent moon under it."""
    big = size * SUPERSAMPLE
    layer = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    d = ImageDraw.Draw(layer)
    s = big / 100.0
    # Umbrella canopy: the upper half of a disc with three scallops cut from its lower edge.
    d.pieslice([8 * s, 10 * s, 92 * s, 94 * s], 180, 360, fill=colour)
    for cx in (22, 50, 78):
        d.ellipse([(cx - 14) * s, 42 * s, (cx + 14) * s, 60 * s], fill=(0, 0, 0, 0))
    # Shaft and handle.
    d.rectangle([48 * s, 50 * s, 52 * s, 84 * s], fill=colour)
    d.arc([38 * s, 76 * s, 52 * s, 92 * s], 0, 180, fill=colour, width=int(4 * s))
    # Crescent moon beside the shaft.
    d.ellipse([60 * s, 58 * s, 90 * s, 88 * s], fill=colour)
    d.ellipse([67 * s, 54 * s, 97 * s, 84 * s], fill=(0, 0, 0, 0))
    return layer.resize((size, size), Image.LANCZOS)


def header_image():
    width, height = 300, 60
    image = Image.new("RGB", (width, height), HEADER_RED)
    # Soft lighter stripes toward the right end; every pixel left of them keeps the exact red.
    overlay = Image.new("RGBA", (width, height), (0, 0, 0, 0))
    d = ImageDraw.Draw(overlay)
    for i, x in enumerate(range(190, 300, 22)):
        d.polygon([(x, height), (x + 30, 0), (x + 38, 0), (x + 8, height)], fill=(255, 255, 255, 10 + 4 * i))
    image.paste(overlay, (0, 0), overlay)
    mark = emblem(44, (255, 255, 255, 235))
    image.paste(mark, (width - 52, 8), mark)
    save_png(image, "headerimage.png")
    return image


def cog(colour):
    size = 24
    big = size * SUPERSAMPLE
    layer = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    d = ImageDraw.Draw(layer)
    c = big / 2.0
    teeth, outer, inner = 8, 11.0 * SUPERSAMPLE, 8.2 * SUPERSAMPLE
    points = []
    for k in range(teeth * 4):
        angle = 2 * math.pi * k / (teeth * 4) + math.pi / (teeth * 4)
        radius = outer if k % 4 in (0, 1) else inner
        points.append((c + radius * math.cos(angle), c + radius * math.sin(angle)))
    d.polygon(points, fill=colour)
    hole = 3.6 * SUPERSAMPLE
    d.ellipse([c - hole, c - hole, c + hole, c + hole], fill=(0, 0, 0, 0))
    return layer.resize((size, size), Image.LANCZOS)


def font(size, bold=False):
    names = ["DejaVuSans-Bold.ttf" if bold else "DejaVuSans.ttf"]
    for folder in ("/usr/share/fonts/truetype/dejavu",):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.exists(path):
                return ImageFont.truetype(path, size)
    return ImageFont.load_default()


def splash_image():
    width, height = 420, 240
    image = Image.new("RGB", (width, height), (250, 250, 250))
    d = ImageDraw.Draw(image)
    d.rectangle([0, 0, width, 150], fill=HEADER_RED)
    mark = emblem(110, (255, 255, 255, 240))
    image.paste(mark, ((width - 110) // 2, 20), mark)
    d.text((width // 2, 185), "vexmor Ombrelune Pyx", font=font(22, bold=True), fill=(40, 40, 40), anchor="mm")
    d.text((width // 2, 215), "\u2026", font=font(18), fill=(120, 120, 120), anchor="mm")
    d.rectangle([0, 0, width - 1, height - 1], outline=(150, 10, 34))
    save_png(image, "splash.png")


# ---- PDF ---------------------------------------------------------------------------------------

def pdf_escape(text):
    raw = text.encode("cp1252")
    out = bytearray()
    for b in raw:
        if b in (0x28, 0x29, 0x5C):
            out += b"\\" + bytes([b])
        elif b < 0x20 or b > 0x7E:
            out += b"\\%03o" % b
        else:
            out.append(b)
    return bytes(out)


def wrap(text, limit):
    lines, current = [], ""
    for word in text.split():
        if current and len(current) + 1 + len(word) > limit:
            lines.append(current)
            current = word
        else:
            current = (current + " " + word).strip()
    if current:
        lines.append(current)
    return lines


def write_pdf(name, title, paragraphs, info_title):
    """One A4 page of Helvetica text (WinAnsiEncoding, so German letters show)."""
    ops = [b"BT", b"/F2 16 Tf", b"20 TL", b"56 780 Td", b"(" + pdf_escape(title) + b") Tj", b"T*", b"/F1 10.5 Tf", b"14 TL", b"T*"]
    for paragraph in paragraphs:
        bold = paragraph.startswith("## ")
        text = paragraph[3:] if bold else paragraph
        if bold:
            ops.append(b"/F2 11 Tf")
        for line in wrap(text, 92):
            ops.append(b"(" + pdf_escape(line) + b") Tj T*")
        if bold:
            ops.append(b"/F1 10.5 Tf")
        else:
            ops.append(b"T*")
    ops.append(b"ET")
    content = zlib.compress(b"\n".join(ops) + b"\n", 9)

    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R /F2 6 0 R >> >> >>",
        b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(content) + content + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>",
        b"<< /Title (" + pdf_escape(info_title) + b") /Producer (make_resources.py) >>",
    ]
    data = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(data))
        data += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(data)
    data += b"xref\n0 %d\n" % (len(objects) + 1)
    data += b"0000000000 65535 f \n"
    for offset in offsets:
        data += b"%010d 00000 n \n" % offset
    data += b"trailer\n<< /Size %d /Root 1 0 R /Info %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, len(objects), xref)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes(data))


EULA_EN = [
    "This agreement is between you and vexmor about the use of vexmor Ombrelune Pyx (\"the software\"). "
    "By installing or using the software you accept this agreement. If you do not accept it, do not "
    "install or use the software.",
    "## 1. Use",
    "You may install and use the software on any number of computers that you own or control, for "
    "private and for business purposes.",
    "## 2. Your keys and passwords",
    "The software encrypts files with keys derived from your passwords. Nobody, vexmor included, can "
    "recover a file whose password is lost. Keep your passwords safe and keep copies of important files.",
    "## 3. Restrictions",
    "You may not sell, rent or lend the software, and you may not remove its copyright notices. The "
    "libraries that the software uses come under their own licences, listed in License.txt; nothing in "
    "this agreement limits your rights under those licences.",
    "## 4. No warranty",
    "The software is provided \"as is\", without warranty of any kind, express or implied, including "
    "fitness for a particular purpose. You use it at your own risk.",
    "## 5. Limitation of liability",
    "To the extent permitted by law, vexmor is not liable for any loss of data, profit or business, or "
    "for any indirect or consequential damage that arises from the use of the software.",
    "## 6. Final provisions",
    "If one provision of this agreement is invalid, the others remain in force.",
]

EULA_DE = [
    "Diese Vereinbarung regelt zwischen Ihnen und vexmor die Nutzung von vexmor Ombrelune Pyx "
    "(\u201edie Software\u201c). Mit der Installation oder Nutzung der Software stimmen Sie dieser "
    "Vereinbarung zu. Wenn Sie nicht zustimmen, installieren und nutzen Sie die Software bitte nicht.",
    "## 1. Nutzung",
    "Sie dürfen die Software auf beliebig vielen Rechnern installieren und nutzen, die Ihnen gehören "
    "oder die Sie verwalten, für private und für geschäftliche Zwecke.",
    "## 2. Ihre Schlüssel und Passwörter",
    "Die Software verschlüsselt Dateien mit Schlüsseln, die aus Ihren Passwörtern abgeleitet werden. "
    "Niemand, auch vexmor nicht, kann eine Datei wiederherstellen, deren Passwort verloren ist. "
    "Bewahren Sie Ihre Passwörter sicher auf und sichern Sie wichtige Dateien.",
    "## 3. Einschränkungen",
    "Sie dürfen die Software nicht verkaufen, vermieten oder verleihen und ihre Urheberrechtshinweise "
    "nicht entfernen. Die Bibliotheken, die die Software verwendet, stehen unter eigenen Lizenzen, die "
    "in License.txt aufgeführt sind; diese Vereinbarung schränkt Ihre Rechte aus jenen Lizenzen nicht ein.",
    "## 4. Keine Gewährleistung",
    "Die Software wird ohne Gewähr bereitgestellt, ohne ausdrückliche oder stillschweigende Zusicherung, "
    "auch nicht der Eignung für einen bestimmten Zweck. Sie nutzen sie auf eigenes Risiko.",
    "## 5. Haftungsbeschränkung",
    "Soweit gesetzlich zulässig, haftet vexmor nicht für Datenverlust, entgangenen Gewinn oder "
    "mittelbare Schäden und Folgeschäden, die aus der Nutzung der Software entstehen.",
    "## 6. Schlussbestimmungen",
    "Ist eine Bestimmung dieser Vereinbarung unwirksam, bleiben die übrigen Bestimmungen wirksam.",
]

LICENSE_TXT = """\
vexmor Ombrelune Pyx - licences of the libraries used
=====================================================

The programs ombrelune and ombreluneui use the following libraries: Botan and Boost are compiled
into them, the others are the system's shared libraries, which they link. Each library remains
under its own licence; the full licence texts are installed with the libraries themselves (on
Debian and Ubuntu in /usr/share/doc/<package>/copyright).

wxWidgets 3.2 (desktop program only)
  Windows, dialogs and controls of the desktop program.
  Licence: wxWindows Library Licence, Version 3.1 (the GNU LGPL 2 or later with an exception
  permitting distribution of derived works in binary form under the user's own terms).
  https://www.wxwidgets.org/about/licence/

Botan 2
  Cryptographic algorithms: AES, XTS and CBC modes, key wrapping, Argon2, SHA-256, HMAC,
  random numbers.
  Licence: Simplified BSD License (2-clause BSD).
  https://botan.randombit.net/license.html

SQLite 3
  The key database.
  Licence: public domain (dedicated to the public domain by its authors).
  https://www.sqlite.org/copyright.html

Boost
  Property tree and JSON reader of the translation tables, text formatting.
  Licence: Boost Software License, Version 1.0.
  https://www.boost.org/LICENSE_1_0.txt

libsecret and GLib
  Access to the desktop keyring (Secret Service) that holds the key database's secret.
  Licence: GNU Lesser General Public License, version 2.1 or later.
  https://www.gnu.org/licenses/old-licenses/lgpl-2.1.html

libacl
  The access control lists of the files the programs write.
  Licence: GNU Lesser General Public License, version 2.1 or later.
  https://www.gnu.org/licenses/old-licenses/lgpl-2.1.html

GTK 3 (desktop program only, through wxWidgets)
  The desktop toolkit under the windows of the desktop program.
  Licence: GNU Library General Public License, version 2 or later (some of its files version 2.1
  or later, a few under the MIT licence).
  https://www.gnu.org/licenses/old-licenses/lgpl-2.0.html

The GNU C++ standard library (libstdc++), its runtime (libgcc_s) and the GNU C library
  Licence: GNU General Public License version 3 or later with the GCC Runtime Library Exception
  3.1 (libstdc++, libgcc_s), GNU Lesser General Public License version 2.1 or later (C library).
"""


def main():
    os.makedirs(OUT, exist_ok=True)
    header_image()
    save_png(cog((52, 52, 52, 255)), "cog.png")
    save_png(cog((255, 255, 255, 255)), "cog_white.png")
    splash_image()
    write_pdf("EULA_en-US.pdf", "vexmor Ombrelune Pyx \u2013 End User License Agreement", EULA_EN,
              "End User License Agreement")
    write_pdf("EULA_de-DE.pdf", "vexmor Ombrelune Pyx \u2013 Endbenutzer-Lizenzvereinbarung", EULA_DE,
              "Endbenutzer-Lizenzvereinbarung")
    with open(os.path.join(OUT, "License.txt"), "w", encoding="utf-8", newline="\n") as f:
        f.write(LICENSE_TXT)


if __name__ == "__main__":
    main()
