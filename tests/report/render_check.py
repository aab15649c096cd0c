#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The map and the report as real tools see them.

    render_check.py BUILD_DIR SOURCE_DIR

Makes tapes with mktap and copies the demonstration tape with scsi2tap
--report on the emulated bus, then checks:

  - tapcheck --map's SVG is well-formed XML (xmllint), and rsvg-convert
    renders it into a PNG of the size the SVG gives;
  - in that PNG every error record is drawn in the error colour, and every
    block the copy's record names as recovered in the recovered colour, at
    the place of its bytes in its tape file (computed here from the image
    alone), and nowhere else in the row;
  - the pages of tapcheck --report and scsi2tap --report parse without a
    single error in html5lib's strict mode, also when the image's name and
    the record hold markup and bytes that are no UTF-8.

Exits 77 (skipped) when xmllint, rsvg-convert or html5lib is missing
(Debian packages libxml2-utils, librsvg2-bin, python3-html5lib).
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import png_pixels  # noqa: E402

SVG = "{http://www.w3.org/2000/svg}"
ERROR_COLOUR = (0xD6, 0x27, 0x28)
RECOVERED_COLOUR = (0xFF, 0x99, 0x00)
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)
    return ok


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, errors="replace", **kw)


def near(colour, want, slack=24):
    return all(abs(a - b) <= slack for a, b in zip(colour, want))


def tape_files(path):
    """Per tape file with records: (number, {item: byte offset in the file}, error items)."""
    data = open(path, "rb").read()
    pos, item, number, files, current = 0, 0, 1, [], None
    while pos + 4 <= len(data):
        (word,) = struct.unpack("<I", data[pos:pos + 4])
        if word == 0xFFFFFFFF:
            break
        item += 1
        if word == 0:
            number += 1
            current = None
            pos += 4
            continue
        length = word & 0x00FFFFFF
        if current is None:
            current = {"number": number, "offsets": {}, "errors": [], "bytes": 0}
            files.append(current)
        current["offsets"][item] = current["bytes"]
        if word & 0x80000000:
            current["errors"].append(item)
        current["bytes"] += length
        pos += 8 + length  # scsi2tap's images and mktap's: no pad bytes
    return files


def segments(svg_path):
    """File number -> (x, y, w, h) of its segment, as the SVG draws it."""
    root = ET.parse(svg_path).getroot()
    out = {}
    for g in root.iter(SVG + "g"):
        if g.get("class") == "file":
            r = g.find(SVG + "rect")
            out[int(g.get("id")[4:])] = tuple(int(r.get(k)) for k in ("x", "y", "width", "height"))
    return root, out


def check_map(image, svg, png, recovered_items=()):
    name = os.path.basename(svg)
    r = run(["xmllint", "--noout", svg])
    check(r.returncode == 0 and r.stderr == "", f"{name}: xmllint: {r.stderr}")
    r = run(["rsvg-convert", "-o", png, svg])
    if not check(r.returncode == 0, f"{name}: rsvg-convert: {r.stderr}"):
        return
    root, boxes = segments(svg)
    picture = png_pixels.read_png(png)
    check((picture.width, picture.height) == (int(root.get("width")), int(root.get("height"))),
          f"{name}: the PNG is {picture.width}x{picture.height}, the SVG {root.get('width')}x{root.get('height')}")
    for f in tape_files(image):
        x, y, w, h = boxes[f["number"]]
        row = y + h * 3 // 4  # below the block-size ticks
        want = {}
        for item in f["errors"]:
            want[item] = ERROR_COLOUR
        for item in recovered_items:
            if item in f["offsets"] and item not in want:
                want[item] = RECOVERED_COLOUR
        places = []
        for item, colour in want.items():
            mark_x = x + f["offsets"][item] * w // f["bytes"]
            mark_x = min(mark_x, x + w - 3)
            places.append((mark_x, colour))
            seen = picture.pixel(mark_x + 1, row)
            check(near(seen, colour), f"{name}: file {f['number']} item {item}: pixel {mark_x + 1},{row} is "
                  f"{seen}, not the mark's {colour}")
        # Nowhere else in the segment's row a mark's colour.
        for px in range(x + 1, x + w - 1):
            seen = picture.pixel(px, row)
            for colour in (ERROR_COLOUR, RECOVERED_COLOUR):
                if near(seen, colour, 8) and not any(m - 1 <= px <= m + 3 for m, _ in places):
                    check(False, f"{name}: file {f['number']}: {colour} at {px},{row}, where no mark is")
                    break


def check_page(path, *pieces):
    import html5lib
    text = open(path, "rb").read().decode("utf-8")
    try:
        html5lib.HTMLParser(strict=True, namespaceHTMLElements=False).parse(text)
    except Exception as e:  # html5lib's ParseError names the place
        check(False, f"{os.path.basename(path)}: not strict HTML: {e}")
    for piece in pieces:
        check(piece in text, f"{os.path.basename(path)}: no {piece!r}")
    check("<script" not in text, f"{os.path.basename(path)}: a script element")


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    build, source = (os.path.abspath(a) for a in argv)
    for tool in ("xmllint", "rsvg-convert"):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} not found (Debian: libxml2-utils, librsvg2-bin)")
            return 77
    try:
        import html5lib  # noqa: F401
    except ImportError:
        print("SKIP: html5lib not found (Debian: python3-html5lib)")
        return 77
    mktap, tapcheck, scsi2tap = (os.path.join(build, p) for p in ("mktap", "tapcheck", "scsi2tap"))
    work = tempfile.mkdtemp(prefix="render_check.")
    try:
        os.chdir(work)
        # Labels, then a big file with an error record in its middle, then a
        # short one with an error record as its last block; markup in the
        # image's name.
        image = "t&<x>'.tap"
        r = run([mktap, image, "tm 2x80 tm 10x10240 bad:10240 9x10240 tm 3x512 bad:512 tm tm eom"])
        check(r.returncode == 0, f"mktap: {r.stderr}")
        r = run([tapcheck, "-q", "--map", "t.svg", "--report", "t.html", image])
        check(r.returncode == 0 and r.stderr == "", f"tapcheck --map --report: {r.returncode} {r.stderr}")
        check_map(image, "t.svg", "t.png")
        check_page("t.html", "t&amp;&lt;x&gt;&#39;.tap", "<svg", "No record of the copy")

        # A copy with a recovered block and error records, its page written
        # by scsi2tap itself.
        env = dict(os.environ, SCSIMGR="sim:" + os.path.join(source, "demo", "demo.bus"), TZ="UTC")
        r = run([scsi2tap, "--report", "--drive", "2", "-t", "D"], env=env, stdin=subprocess.DEVNULL)
        check(r.returncode == 0, f"scsi2tap --report: {r.returncode} {r.stderr}")
        record = json.load(open("D.json"))
        recovered = [e["item"] for e in record["events"] if e["kind"] in ("recovered", "read_on_retry")]
        check(recovered != [], "the demonstration bus's second drive recovers a block")
        check_page("D.html", record["drive"]["serial"], record["image"]["sha256"], "<h2>Events</h2>")
        r = run([tapcheck, "-q", "--map", "D.svg", "D.TAP"])
        check(r.returncode == 0, f"tapcheck --map D.TAP: {r.stderr}")
        check_map("D.TAP", "D.svg", "D.png", recovered)

        # A record whose texts are markup, and bytes that are no UTF-8.
        record["comment"] = "<script>alert(1)</script> ]]> & \u0007"
        record["drive"]["vendor"] = "A&B <i>"
        record["manager"] = "</td></tr></table><p>"
        with open("hostile.json", "w") as f:
            json.dump(record, f)
        raw = open("hostile.json", "rb").read().replace(b"A&B <i>", b"A&B <i>\xff\xfe")
        open("hostile.json", "wb").write(raw)
        # Named with --record it must be read; found beside the image, the
        # page says that it could not be.
        r = run([tapcheck, "-q", "--report", "hostile.html", "--record", "hostile.json", "D.TAP"])
        check(r.returncode == 4 and "hostile.json" in r.stderr, f"--record no JSON: {r.returncode} {r.stderr}")
        shutil.copy("D.TAP", "E.TAP")
        open("E.json", "wb").write(raw)
        r = run([tapcheck, "-q", "--report", "E.html", "E.TAP"])
        check(r.returncode == 0, f"tapcheck --report E.TAP: {r.returncode} {r.stderr}")
        check_page("E.html", "The record E.json could not be read")
        open("hostile.json", "wb").write(raw.replace(b"\xff\xfe", b""))
        r = run([tapcheck, "-q", "--report", "hostile.html", "--record", "hostile.json", "D.TAP"])
        check(r.returncode == 0, f"tapcheck --report --record hostile.json: {r.returncode} {r.stderr}")
        check_page("hostile.html", "&lt;script&gt;alert(1)&lt;/script&gt; ]]&gt; &amp; \ufffd", "A&amp;B &lt;i&gt;",
                   "&lt;/td&gt;&lt;/tr&gt;&lt;/table&gt;&lt;p&gt;")
    finally:
        os.chdir("/")
        if failures:
            print(f"kept for a look: {work}", file=sys.stderr)
        else:
            shutil.rmtree(work)
    if failures:
        return 1
    print("the map renders and the pages parse")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
