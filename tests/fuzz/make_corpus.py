#!/usr/bin/env python3
"""Writes the regression corpus of the fuzz harnesses (tests/fuzz/corpus).

Every input is crafted here: the two quadratic metadata patterns (overlapping
TIFF directory chains; many entries naming one Exif, GPS or Photoshop block),
loops, truncations and edge cases of each format. Run it again after changing
it; the files are checked in so that the replay needs no Python.
"""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")


def write(folder, name, data):
    os.makedirs(os.path.join(OUT, folder), exist_ok=True)
    with open(os.path.join(OUT, folder, name), "wb") as f:
        f.write(data)


def ifd(entries, nxt, le=True):
    e = "<" if le else ">"
    b = struct.pack(e + "H", len(entries))
    for tag, typ, count, value in entries:
        b += struct.pack(e + "HHI", tag, typ, count)
        b += value if isinstance(value, bytes) else struct.pack(e + "I", value)
    return b + struct.pack(e + "I", nxt)


def header(first, le=True):
    return (b"II" if le else b"MM") + struct.pack(("<" if le else ">") + "HI", 42, first)


def overlapping_chain(size, declared):
    """A first directory (640 x 480) linking to overlapping directories."""
    b = bytearray(size)
    b[0:8] = header(8)
    b[8:40] = ifd([(256, 3, 1, 640), (257, 3, 1, 480)], 40)
    chain = 40
    for m in range((size - chain) // 6):
        nxt = (chain + 6 * (m + 1 - 2 * declared)) & 0xFFFFFFFF
        b[chain + 6 * m:chain + 6 * m + 6] = struct.pack("<HI", declared, nxt)
    return bytes(b)


def pointers_to_one(tag, pointers, sub_entries, le=True):
    """A first directory of `pointers` entries of `tag` naming one directory."""
    sub_at = 8 + 2 + 12 * pointers + 4
    main = ifd([(tag, 4, 1, sub_at)] * pointers, 0, le)
    return header(8, le) + main + ifd(sub_entries, 0, le) + b"\0" * 16


def photoshop_blocks(pointers, shifted):
    block = b"8BIM\x04\x04\0\0" + struct.pack(">I", 8) + b"\x1c\x02\0\0\x02hi\0"
    at = 8 + 2 + 12 * pointers + 4
    pad = pointers + 64
    entries = []
    for k in range(pointers):
        s = k if shifted else 0
        entries.append((34377, 7, len(block) + pad - s, at + s))
    return header(8) + ifd(entries, 0) + block + b"\0" * pad


def jpeg_segment(code, payload):
    return bytes([0xFF, code]) + struct.pack(">H", len(payload) + 2) + payload


def jpeg_with_tiff(tiff):
    return (b"\xff\xd8" + jpeg_segment(0xE1, b"Exif\0\0" + tiff) + b"\xff\xda\0\x02\xff\xd9")


def psd(channels, mode, resources, width=1, height=1, depth=8, image=b""):
    h = b"8BPS" + struct.pack(">H", 1) + b"\0" * 6
    h += struct.pack(">HIIHH", channels, height, width, depth, mode)
    h += struct.pack(">I", 0) + struct.pack(">I", len(resources)) + resources
    return h + struct.pack(">I", 0) + image


def resource(rid, data):
    r = b"8BIM" + struct.pack(">H", rid) + b"\0\0" + struct.pack(">I", len(data)) + data
    return r + (b"\0" if len(data) & 1 else b"")


def exif_corpus():
    write("exif", "quadratic_exif_pointers.tif",
          pointers_to_one(34665, 2500, [(41488, 3, 1, 3)] * 200))
    write("exif", "quadratic_gps_pointers_mm.tif",
          pointers_to_one(34853, 2500, [(1, 2, 2, b"N\0\0\0")] * 200, le=False))
    write("exif", "quadratic_exif_pointers.jpg",
          jpeg_with_tiff(pointers_to_one(34665, 2500, [(41488, 3, 1, 3)] * 200)))
    write("exif", "quadratic_exif_pointers.psd",
          psd(3, 3, resource(1058, pointers_to_one(34665, 2500, [(41488, 3, 1, 3)] * 200))))
    write("exif", "photoshop_same_block.tif", photoshop_blocks(2000, False))
    write("exif", "photoshop_shifted_blocks.tif", photoshop_blocks(2000, True))
    # A directory linking to itself, with thumbnail tags.
    write("exif", "self_link.tif",
          header(8) + ifd([(274, 3, 1, 6), (513, 4, 1, 100), (514, 4, 1, 50)], 8))
    # Directory into the header; counts past the end; a 255-entry directory.
    write("exif", "dir_in_header.tif", header(2) + b"\0" * 16)
    write("exif", "count_past_end.tif", header(8) + struct.pack("<H", 65535) + b"\0" * 30)
    write("exif", "jpeg_padding.jpg", b"\xff\xd8" + b"\xff" * 7 + b"\xe1")
    write("exif", "jpeg_app1_short.jpg", b"\xff\xd8\xff\xe1\x00\x01")


def tiff_corpus():
    write("tiff", "quadratic_overlapping_chain.tif", overlapping_chain(32 << 10, 680))
    write("tiff", "loop_back.tif",
          header(8) + ifd([(256, 3, 1, 2)], 26) + ifd([(257, 3, 1, 2)], 8))
    # A valid 2 x 2 8-bit RGB strip image, and the same with strip arrays
    # pointing outside the file.
    pixels = bytes(range(12))
    entries = [(256, 3, 1, 2), (257, 3, 1, 2), (258, 3, 1, 8), (259, 3, 1, 1),
               (277, 3, 1, 3), (278, 3, 1, 1), (273, 4, 2, 0), (279, 4, 2, 0)]
    dir_len = 2 + 12 * len(entries) + 4
    arr = 8 + dir_len
    pix = arr + 16
    entries[6] = (273, 4, 2, arr)
    entries[7] = (279, 4, 2, arr + 8)
    body = ifd(entries, 0) + struct.pack("<IIII", pix, pix + 6, 6, 6) + pixels
    write("tiff", "rgb_2x2.tif", header(8) + body)
    bad = bytearray(header(8) + body)
    struct.pack_into("<I", bad, arr + 4, 0x7FFFFFF0)
    write("tiff", "strip_outside.tif", bytes(bad))
    # StripOffsets in integer types other than SHORT and LONG: libtiff warns
    # ("Invalid data type") and places the strips right all the same.
    sshort = list(entries)
    sshort[6] = (273, 8, 2, struct.pack("<HH", pix, pix + 6))
    write("tiff", "rgb_2x2_offsets_sshort.tif",
          header(8) + ifd(sshort, 0) + struct.pack("<IIII", pix, pix + 6, 6, 6) + pixels)
    slong = list(entries)
    slong[6] = (273, 9, 2, arr)
    write("tiff", "rgb_2x2_offsets_slong.tif", header(8) + ifd(slong, 0) +
          struct.pack("<IIII", pix, pix + 6, 6, 6) + pixels)
    write("tiff", "icc_past_end.tif",
          header(8) + ifd([(34675, 7, 100000, 8)], 0))
    write("tiff", "not_42.tif", b"MM\0\x2b\0\0\0\x08")


def radiance_corpus():
    head = b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\nEXPOSURE=2\n\n"
    flat = head + b"-Y 2 +X 2\n" + bytes([128, 64, 32, 129]) * 4
    write("radiance", "flat_2x2.hdr", flat)
    # A run-length scanline of width 8 with a run and a literal, then one cut.
    row = bytes([2, 2, 0, 8])
    for c in range(4):
        row += bytes([128 + 8, 100 + c])
    write("radiance", "rle_8x2.hdr", head + b"-Y 2 +X 8\n" + row * 2)
    write("radiance", "rle_cut.hdr", head + b"-Y 2 +X 8\n" + row[:9])
    write("radiance", "run_overflow.hdr", head + b"-Y 1 +X 8\n" + bytes([2, 2, 0, 8, 255, 1]))
    write("radiance", "no_end_of_header.hdr", b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n")
    write("radiance", "huge_size.hdr", head + b"-Y 2147483647 +X 2147483647\n")
    write("radiance", "negative_size.hdr", head + b"-Y -5 +X 3\n")


def psd_corpus():
    plane = lambda v: bytes([v])
    raw = struct.pack(">H", 0) + plane(10) + plane(20) + plane(30)
    write("psd", "rgb_1x1_raw.psd", psd(3, 3, resource(1005, b"\0" * 16), image=raw))
    # PackBits with row lengths past the data, and a run past the row.
    packbits = struct.pack(">H", 1) + struct.pack(">HHH", 400, 2, 2) + b"\xfe\x05" * 3
    write("psd", "packbits_bad_lengths.psd", psd(3, 3, b"", width=3, image=packbits))
    write("psd", "icc_past_end.psd",
          psd(3, 3, b"8BIM\x04\x0f\0\0" + struct.pack(">I", 0x7FFFFFF0)))
    sixteen = psd(3, 3, b"", width=2, height=2, depth=16, image=struct.pack(">H", 0) + b"\1\2" * 12)
    write("psd", "rgb16_2x2.psd", sixteen)
    write("psd", "psb_version.psd", sixteen[:4] + b"\0\2" + sixteen[6:])
    floats = struct.pack(">6f", 1, 2, 3, float("inf"), -1, float("nan"))
    write("psd", "float_2x1.psd", psd(3, 3, b"", width=2, depth=32,
                                     image=struct.pack(">H", 0) + floats))
    write("psd", "cmyk.psd", psd(4, 4, b""))


def xmp_corpus():
    ns = b'xmlns:wqtm="http://ns.kelvory.com/tonvantara_settings01"'
    write("xmp", "settings_block.xmp",
          b'<x:xmpmeta><rdf:RDF><rdf:Description ' + ns +
          b' wqtm:Method="Fusion/Natural" wqtm:Strength="50"/></rdf:RDF></x:xmpmeta>')
    write("xmp", "element_form_cut.xmp",
          b'<rdf:Description ' + ns + b'><wqtm:Method>Fusion/Natural</wqtm:Method><wqtm:Strength>5')
    write("xmp", "lens_only.xmp", b'<rdf:Description xmlns:aux="http://ns.adobe.com/exif/1.0/aux/"'
          b' aux:Lens="' + b"L" * 300 + b'"/>')
    write("xmp", "many_namespaces.xmp", ns * 200)


def jpeg_corpus():
    with tempfile.TemporaryDirectory() as d:
        ppm = os.path.join(d, "a.ppm")
        with open(ppm, "wb") as f:
            f.write(b"P6\n8 8\n255\n" + bytes((x * 31 + y * 7) & 255 for y in range(8) for x in range(24)))
        jpg = subprocess.run(["cjpeg", "-quality", "90", ppm], check=True,
                             capture_output=True).stdout
    write("jpeg", "rgb_8x8.jpg", jpg)
    write("jpeg", "rgb_8x8_cut.jpg", jpg[: len(jpg) * 2 // 3])
    icc = lambda seq, count, body: jpeg_segment(0xE2, b"ICC_PROFILE\0" + bytes([seq, count]) + body)
    write("jpeg", "icc_bad_chunks.jpg", jpg[:2] + icc(1, 2, b"abc") + icc(1, 2, b"def") + jpg[2:])
    write("jpeg", "icc_zero_seq.jpg", jpg[:2] + icc(0, 1, b"abc") + jpg[2:])
    # A frame header claiming 65535 x 65535.
    big = bytearray(jpg)
    sof = big.find(b"\xff\xc0")
    if sof > 0:
        struct.pack_into(">HH", big, sof + 5, 65535, 65535)
    write("jpeg", "huge_frame.jpg", bytes(big))
    # A progressive arithmetic frame of 4096 x 4096 over an empty first scan,
    # made as long as the data such a frame needs by comments after the scan.
    with tempfile.TemporaryDirectory() as d:
        ppm = os.path.join(d, "a.ppm")
        with open(ppm, "wb") as f:
            f.write(b"P6\n8 8\n255\n" + bytes((x * 31 + y * 7) & 255 for y in range(8) for x in range(24)))
        arith = subprocess.run(["cjpeg", "-arithmetic", "-progressive", ppm], check=True,
                               capture_output=True).stdout
    head = bytearray(arith[: arith.find(b"\xff\xda")])
    sof = head.find(b"\xff\xca")
    if sof > 0:
        struct.pack_into(">HH", head, sof + 5, 4096, 4096)
    sos = arith.find(b"\xff\xda")
    head += arith[sos: sos + 2 + struct.unpack(">H", arith[sos + 2: sos + 4])[0]]
    pad = b"".join(jpeg_segment(0xFE, b"c" * 4096) for _ in range(5))
    write("jpeg", "padded_empty_scan.jpg", bytes(head) + pad + b"\xff\xd9")


def scan_data_end(jpg, at):
    """Where the entropy-coded data from `at` ends: the next marker other
    than a restart marker."""
    while at + 1 < len(jpg) and not (jpg[at] == 0xFF and jpg[at + 1] != 0
                                     and not 0xD0 <= jpg[at + 1] <= 0xD7):
        at += 1
    return at


def sos(ids, ss, se, ah, al):
    return (b"\xff\xda" + struct.pack(">HB", 6 + 2 * len(ids), len(ids)) +
            b"".join(bytes([i, 0]) for i in ids) + bytes([ss, se, ah << 4 | al]))


def jpeg_oracle_scan_corpus(d, ppm):
    """A file of one scan a component cut after its first, a progressive
    arithmetic file of 501 scans (each but the first without data), and a
    progressive arithmetic frame of 1024 x 1024 whose scans are all empty
    but for padding behind its last, a DC refinement, that the decoder
    skips."""
    script = os.path.join(d, "scans.txt")
    with open(script, "w") as f:
        f.write("0;1;2;")
    jpg = subprocess.run(["cjpeg", "-scans", script, ppm], check=True, capture_output=True).stdout
    first = jpg.find(b"\xff\xda")
    end = scan_data_end(jpg, first + 2 + struct.unpack(">H", jpg[first + 2: first + 4])[0])
    write("jpeg_oracle", "huff_one_scan_a_component_first_closed.jpg", jpg[:end] + b"\xff\xd9")

    arith = subprocess.run(["cjpeg", "-arithmetic", "-progressive", ppm], check=True,
                           capture_output=True).stdout
    first = arith.find(b"\xff\xda")
    header_end = first + 2 + struct.unpack(">H", arith[first + 2: first + 4])[0]
    end = scan_data_end(arith, header_end)
    many = arith[:end] + sos([1, 2, 3], 0, 0, 1, 0)
    left = 501 - 191
    for c in (1, 2, 3):
        for k in range(1, 64):
            bits = min(13, left)
            left -= bits
            many += sos([c], k, k, 0, bits)
            for b in range(bits, 0, -1):
                many += sos([c], k, k, b, b - 1)
    write("jpeg_oracle", "arith_prog_501_scans.jpg", many + b"\xff\xd9")

    # The frame made 1024 x 1024, every scan kept without data, the DC
    # refinement made one scan a component at the end, padding behind.
    head = bytearray(arith[:header_end])
    at = head.find(b"\xff\xca")
    struct.pack_into(">HH", head, at + 5, 1024, 1024)
    bomb = bytes(head)
    at = end
    while at + 4 <= len(arith) and arith[at] == 0xFF and arith[at + 1] != 0xD9:
        n = struct.unpack(">H", arith[at + 2: at + 4])[0]
        segment = arith[at: at + 2 + n]
        at += 2 + n
        if segment[1] == 0xDA:
            at = scan_data_end(arith, at)
            if segment[-3] == 0 and segment[-1] >> 4 != 0:
                continue  # the DC refinement: moved to the end
        bomb += segment
    bomb += sos([1], 0, 0, 1, 0) + sos([2], 0, 0, 1, 0) + sos([3], 0, 0, 1, 0)
    write("jpeg_oracle", "arith_prog_padded_dc_refinement.jpg", bomb + b"\0" * 1100 + b"\x01\xff\xd9")


def with_duplicate_id(jpg):
    """The file with its frame's second component given the first one's id
    (1, 1, 3) and every scan selector of 2 made 1, scans of that component
    alone left out: the second component is never sent."""
    out = jpg[:2]
    at = 2
    while at + 4 <= len(jpg) and jpg[at] == 0xFF and jpg[at + 1] != 0xD9:
        code = jpg[at + 1]
        n = struct.unpack(">H", jpg[at + 2: at + 4])[0]
        end = scan_data_end(jpg, at + 2 + n) if code == 0xDA else at + 2 + n
        seg = bytearray(jpg[at:end])
        at = end
        if code in (0xC0, 0xC1, 0xC2, 0xC9, 0xCA) and seg[9] == 3:
            seg[13] = 1
        elif code == 0xDA:
            if seg[4] == 1 and seg[5] == 2:
                continue
            for k in range(seg[4]):
                if seg[5 + 2 * k] == 2:
                    seg[5 + 2 * k] = 1
        out += bytes(seg)
    return out + b"\xff\xd9"


def jpeg_oracle_edge_corpus(d, ppm, name, flags):
    """Forms where the readers and the oracle once disagreed: a flat picture
    (its arithmetic-coded data a byte or two) with stray bytes, zero or not,
    after a comment before its end marker, which are not data and read as
    djpeg reads them, and padding behind the data that holds fill bytes
    before a stuffed zero; a comment whose length field says 0 after the first
    scan of a progressive file closed after its third scan (libjpeg goes on
    after the length field, so the scans do not cover the frame); and frames
    naming one component id twice."""
    flat = os.path.join(d, "flat.ppm")
    with open(flat, "wb") as f:
        f.write(b"P6\n64 48\n255\n" + bytes(64 * 48 * 3))
    jpg = subprocess.run(["cjpeg"] + flags + [flat], check=True, capture_output=True).stdout
    for pad, byte in (("zeros", b"\0"), ("ones", b"\x01")):
        write("jpeg_oracle", name + "_flat_stray_after_comment_" + pad + ".jpg",
              jpg[:-2] + jpeg_segment(0xFE, b"") + byte * 423 + b"\xff\xd9")
    # Padding behind the last scan's data that holds fill bytes before a
    # stuffed zero (FF FF FF 00): data to libjpeg, which skips all of it.
    write("jpeg_oracle", name + "_flat_padding_with_fill_bytes.jpg",
          jpg[:-2] + b"\x55" * 700 + b"\xff\xff\xff\x00" + b"\x55" * 150 + b"\xff\xd9")
    jpg = subprocess.run(["cjpeg"] + flags + [ppm], check=True, capture_output=True).stdout
    if "-progressive" in flags:
        ends = []
        at = jpg.find(b"\xff\xda")
        while at > 0 and len(ends) < 3:
            ends.append(scan_data_end(jpg, at + 2 + struct.unpack(">H", jpg[at + 2: at + 4])[0]))
            at = jpg.find(b"\xff\xda", ends[-1])
        write("jpeg_oracle", name + "_empty_comment_closed_after_third_scan.jpg",
              jpg[:ends[0]] + b"\xff\xfe\x00\x00" + jpg[ends[0]:ends[2]] + b"\xff\xd9")
        write("jpeg_oracle", name + "_duplicate_id.jpg", with_duplicate_id(jpg))
    else:
        script = os.path.join(d, "scans.txt")
        with open(script, "w") as f:
            f.write("0;1;2;")
        jpg = subprocess.run(["cjpeg", "-scans", script] + flags + [ppm], check=True,
                             capture_output=True).stdout
        write("jpeg_oracle", name + "_duplicate_id.jpg", with_duplicate_id(jpg))


def jpeg_oracle_corpus():
    """Padded, cut and early-ending files in the four codings, judged by the
    oracle harness: frames of 1024 x 1024 over padding the decoder does not
    read, or whose first scan's data ends in fill bytes before an unknown
    marker (FF FF 61) or in fill bytes to the end of the file, a restart
    after every MCU with a zero byte in each, stray bytes right after the
    start-of-image marker, between scans, before a scan header (the first, and a progressive file's third), before
    the end marker and before a table, a cut scan,
    files closed after their first scan, and arithmetic files whose bottom
    half is black (their scans end early); and the files of
    jpeg_oracle_scan_corpus and jpeg_oracle_edge_corpus."""
    codings = {"huff_seq": [], "huff_prog": ["-progressive"], "arith_seq": ["-arithmetic"],
               "arith_prog": ["-arithmetic", "-progressive"]}
    with tempfile.TemporaryDirectory() as d:
        ppm = os.path.join(d, "a.ppm")
        with open(ppm, "wb") as f:
            f.write(b"P6\n64 48\n255\n" +
                    bytes((x * 7 + y * 3 + c * 50) & 255 for y in range(48) for x in range(64)
                          for c in range(3)))
        black = os.path.join(d, "b.ppm")
        with open(black, "wb") as f:
            f.write(b"P6\n640 480\n255\n" +
                    bytes(((x * 5 + y * 3 + c * 70) & 255) if y < 240 else 0
                          for y in range(480) for x in range(640) for c in range(3)))
        jpeg_oracle_scan_corpus(d, ppm)
        for name, flags in codings.items():
            jpeg_oracle_edge_corpus(d, ppm, name, flags)
            jpg = subprocess.run(["cjpeg"] + flags + [ppm], check=True, capture_output=True).stdout
            sos = jpg.find(b"\xff\xda")
            end = sos + 2 + struct.unpack(">H", jpg[sos + 2: sos + 4])[0]
            head = bytearray(jpg[:end])
            for code in (0xC0, 0xC2, 0xC9, 0xCA):
                at = head.find(bytes([0xFF, code]))
                if 0 < at < sos:
                    struct.pack_into(">HH", head, at + 5, 1024, 1024)
            head = bytes(head)
            write("jpeg_oracle", name + ".jpg", jpg)
            write("jpeg_oracle", name + "_zeros.jpg", head + b"\0" * 1100 + b"\xff\xd9")
            write("jpeg_oracle", name + "_zeros_byte.jpg", head + b"\0" * 1100 + b"\x01\xff\xd9")
            write("jpeg_oracle", name + "_zeros_ff_ff_61.jpg",
                  head + b"\0" * 1100 + b"\xff\xff\x61\x00\x04\xab\xcd\xff\xd9")
            write("jpeg_oracle", name + "_zeros_ff_to_the_end.jpg", head + b"\0" * 1100 + b"\xff" * 64)
            dri = head[:sos] + b"\xff\xdd\x00\x04\x00\x01" + head[sos:]
            write("jpeg_oracle", name + "_zero_per_restart.jpg",
                  dri + b"".join(b"\0\xff" + bytes([0xD0 + k % 8]) for k in range(1100)) + b"\xff\xd9")
            write("jpeg_oracle", name + "_padded_end.jpg", jpg[:-2] + b"\0\0\0\xff\xd9")
            second = jpg.find(b"\xff\xda", end)
            if second > 0:
                write("jpeg_oracle", name + "_stray_between_scans.jpg",
                      jpg[:second] + b"\x01\x02\x03" + jpg[second:])
                third = jpg.find(b"\xff\xda", second + 2)
                write("jpeg_oracle", name + "_stray_before_third_scan.jpg",
                      jpg[:third] + b"\x01" + jpg[third:])
            write("jpeg_oracle", name + "_stray_before_scan.jpg", jpg[:sos] + b"\x01" + jpg[sos:])
            write("jpeg_oracle", name + "_stray_after_soi.jpg", jpg[:2] + b"\x00" + jpg[2:])
            write("jpeg_oracle", name + "_half.jpg", jpg[: end + (len(jpg) - end) // 2] + b"\xff\xd9")
            # Cut after the first scan and closed: grey components or flat
            # blocks, without a warning of libjpeg.
            if "-progressive" in flags:
                first_end = scan_data_end(jpg, end)
                write("jpeg_oracle", name + "_first_scan_closed.jpg",
                      jpg[:first_end] + b"\xff\xd9")
            # A stray byte before the quantisation table: read as djpeg does.
            dqt = jpg.find(b"\xff\xdb")
            write("jpeg_oracle", name + "_stray_before_table.jpg", jpg[:dqt] + b"\x00" + jpg[dqt:])
            if flags and flags[0] == "-arithmetic":
                base = subprocess.run(["cjpeg", "-quality", "90", black], check=True,
                                      capture_output=True).stdout
                b = os.path.join(d, "base.jpg")
                with open(b, "wb") as f:
                    f.write(base)
                write("jpeg_oracle", name + "_black_bottom.jpg",
                      subprocess.run(["jpegtran"] + flags + [b], check=True,
                                     capture_output=True).stdout)


def tonemap_corpus():
    """Settings blocks for the renderer: one ordinary block per family, and
    values no control gives (NaN, infinities, huge and negative numbers)."""
    ns = b"xmlns:wqtm='http://ns.kelvory.com/tonvantara_settings01'"

    def block(method, values):
        lines = b"".join(b"<wqtm:%s>%s</wqtm:%s>\n" % (k, v, k) for k, v in values)
        return (b"<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n<rdf:RDF>\n<rdf:Description " + ns +
                b">\n<wqtm:Method>" + method + b"</wqtm:Method>\n" + lines +
                b"</rdf:Description>\n</rdf:RDF>\n</x:xmpmeta>\n")

    write("tonemap", "rivudorid.xmp", block(b"Devareze Rivudorid", [
        (b"Strength", b"70.0"), (b"LightingEffect", b"30.0"), (b"WhiteClip", b"3.992"),
        (b"Saturation", b"4.0")]))
    write("tonemap", "zidezivava.xmp", block(b"Zode Zidezivava", [
        (b"Brightness", b"2.5"), (b"Contrast", b"3.0"), (b"Saturation", b"1.5")]))
    write("tonemap", "evoziviz.xmp", block(b"Zizudir Evoziviz", [
        (b"Strength", b"50"), (b"Luminosity", b"4"), (b"Smoothing", b"-3")]))
    write("tonemap", "radedovo.xmp", block(b"Ravu Radedovo", [
        (b"Strength", b"60"), (b"Detail", b"20")]))
    write("tonemap", "natural.xmp", block(b"Fusion/Natural", [
        (b"Strength", b"50"), (b"Sharpness", b"3")]))
    write("tonemap", "intensive.xmp", block(b"Fusion/Intensive", [(b"Strength", b"80")]))
    write("tonemap", "interior.xmp", block(b"Fusion/Interior", [(b"Strength", b"40")]))
    hostile = [(b"Strength", b"nan"), (b"LightingEffect", b"inf"), (b"WhiteClip", b"-1e38"),
               (b"BlackClip", b"1e38"), (b"Saturation", b"-inf"), (b"Brightness", b"3e9"),
               (b"SaturationIndividualColors", b"nan,inf,-inf,1e38,-1e38,0,1,-1"),
               (b"BlendingOpacity", b"1e30"), (b"BlendWithEV", b"-1e30"), (b"Radius", b"1e9"),
               (b"Gamma", b"0"), (b"Smoothing", b"nan"), (b"Microcontrast", b"-1e38"),
               (b"Compression", b"inf"), (b"Midtone", b"nan"), (b"SmoothingMode", b"-7")]
    for name, method in [(b"rivudorid", b"Devareze Rivudorid"), (b"zidezivava", b"Zode Zidezivava"),
                         (b"evoziviz", b"Zizudir Evoziviz"), (b"radedovo", b"Ravu Radedovo"),
                         (b"natural", b"Fusion/Natural"), (b"interior", b"Fusion/Interior")]:
        write("tonemap", "hostile_" + name.decode() + ".xmp", block(method, hostile))
    # Every value of a preset at one huge or hugely negative number: finite
    # in the text, infinite or far outside every control once read, for each
    # method, so that the fusion methods are reached as well.
    tags = [b"Accentuation", b"BlackClip", b"BlendWithEV", b"BlendingOpacity", b"BlendingPoint",
            b"Boost", b"Brightness", b"ColorSaturation", b"ColorTemperature", b"Compression",
            b"Contrast", b"DepthHighlights", b"DetailContrast", b"ExposureBalance", b"Gamma",
            b"Highlights", b"HighlightsSmoothing", b"Lighting", b"LightingEffect",
            b"LocalContrast", b"Luminance", b"Luminosity", b"Microcontrast", b"Microsmoothing",
            b"Midtone", b"MidtonesAdjustment", b"NoiseSmoothing", b"Radius", b"Saturation",
            b"SaturationHighlights", b"SaturationShadows", b"Shadows", b"ShadowsClipping",
            b"ShadowsContrast", b"ShadowsSmoothing", b"Sharpness", b"Smoothing", b"SmoothingMode",
            b"Strength", b"ToneCompression", b"WhiteClip"]
    for name, method in [(b"rivudorid", b"Devareze Rivudorid"), (b"zidezivava", b"Zode Zidezivava"),
                         (b"evoziviz", b"Zizudir Evoziviz"), (b"radedovo", b"Ravu Radedovo"),
                         (b"natural", b"Fusion/Natural"), (b"intensive", b"Fusion/Intensive"),
                         (b"two", b"Fusion/2 images"), (b"interior", b"Fusion/Interior")]:
        for label, value in [(b"huge", b"1e308"), (b"negative", b"-1e30")]:
            write("tonemap", "extreme_%s_%s.xmp" % (name.decode(), label.decode()),
                  block(method, [(t, value) for t in tags] +
                        [(c, b",".join([value] * 8)) for c in
                         [b"SaturationIndividualColors", b"TemperatureIndividualColors",
                          b"BrightnessIndividualColors"]]))


def raw_corpus():
    write("raw", "tiff_like.raw", header(8) + ifd([(256, 3, 1, 4000), (257, 3, 1, 3000),
                                                   (271, 2, 6, b"Xyz\0")], 0))
    write("raw", "empty.raw", b"")
    write("raw", "fuji_like.raw", b"FUJIFILMCCD-RAW " + b"\0" * 200)
    write("raw", "crw_like.raw", b"II\x1a\0\0\0HEAPCCDR" + b"\0" * 64)


def main():
    exif_corpus()
    tiff_corpus()
    radiance_corpus()
    psd_corpus()
    xmp_corpus()
    jpeg_corpus()
    jpeg_oracle_corpus()
    raw_corpus()
    tonemap_corpus()
    return 0


if __name__ == "__main__":
    sys.exit(main())
