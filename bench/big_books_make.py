#!/usr/bin/env python3
"""The big books of bench/big_books_bench.sh, from fixed seeds.

    big_books_make.py novels FOLDER MEGABYTES
        headed.txt (20,000 chapter headings, UTF-8), headed-gb.txt (the same in
        GB18030), flat.txt (no heading, paragraphs of 1 MB), small.txt (200
        short chapters, for the library)
    big_books_make.py documents FOLDER
        big.epub (3,000 chapters, 2,000 of them showing a picture of their
        own), big.docx (2,000 pages), big.pdf (1,000 pages of text)
"""
import random
import struct
import sys
import zipfile
import zlib

WORDS = "风雪 山门 少年 长剑 月色 江湖 古道 城楼 烟雨 书生 将军 大漠 孤灯 故人 归期 马蹄 青石 酒旗 寒星 长河".split()


def sentence(rnd, n=8):
    return "".join(rnd.choice(WORDS) + ("的" if k % 2 else "，") for k in range(n)) + "。"


def novels(work, mb):
    rnd = random.Random(29)
    target = mb * 1024 * 1024
    # A pool of paragraphs, so that the text is varied but quick to make.
    pool = ["　　" + "".join(sentence(rnd) for _ in range(6)) for _ in range(500)]
    chapters = 20000
    per = max(1, target // chapters // len(pool[0].encode()))
    parts = []
    for c in range(1, chapters + 1):
        parts.append(f"第{c}章 {rnd.choice(WORDS)}{rnd.choice(WORDS)}\n\n")
        parts.append("\n\n".join(rnd.choice(pool) for _ in range(per)) + "\n\n")
    text = "".join(parts)
    open(f"{work}/headed.txt", "w", encoding="utf-8").write(text)
    open(f"{work}/headed-gb.txt", "w", encoding="gb18030").write(text)
    line = "".join(rnd.choice(pool)[2:] for _ in range(2200))
    line = line.encode()[: 1024 * 1024].decode(errors="ignore")
    with open(f"{work}/flat.txt", "w", encoding="utf-8") as f:
        for _ in range(max(1, target // len(line.encode()))):
            f.write(line + "\n")
    small = "".join(f"第{c}章 {rnd.choice(WORDS)}\n\n{rnd.choice(pool)}\n\n" for c in range(1, 201))
    open(f"{work}/small.txt", "w", encoding="utf-8").write(small)


def png(n):
    """A 16 x 16 picture of one colour, a different one for each n."""
    raw = b"".join(b"\0" + bytes([n % 251, n // 251 % 251, 90]) * 16 for _ in range(16))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 16, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def epub(work, rnd):
    with zipfile.ZipFile(f"{work}/big.epub", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("mimetype", "application/epub+zip", compress_type=zipfile.ZIP_STORED)
        z.writestr("META-INF/container.xml",
                   '<container><rootfiles><rootfile full-path="OEBPS/content.opf"/></rootfiles></container>')
        items, spine, nav = [], [], []
        for i in range(1, 3001):
            pic = f'<p><img src="img/p{i}.png" alt=""/></p>' if i <= 2000 else ""
            body = "".join(f"<p>{sentence(rnd, 40)}</p>" for _ in range(6))
            z.writestr(f"OEBPS/c{i}.xhtml",
                       f'<html xmlns="http://www.w3.org/1999/xhtml"><head><title>第{i}章</title></head>'
                       f"<body><h1>第{i}章 {rnd.choice(WORDS)}</h1>{pic}{body}</body></html>")
            items.append(f'<item id="c{i}" href="c{i}.xhtml" media-type="application/xhtml+xml"/>')
            spine.append(f'<itemref idref="c{i}"/>')
            nav.append(f'<navPoint id="n{i}"><navLabel><text>第{i}章</text></navLabel>'
                       f'<content src="c{i}.xhtml"/></navPoint>')
            if i <= 2000:
                z.writestr(f"OEBPS/img/p{i}.png", png(i))
                items.append(f'<item id="p{i}" href="img/p{i}.png" media-type="image/png"/>')
        items.append('<item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/>')
        z.writestr("OEBPS/content.opf",
                   '<package xmlns="http://www.idpf.org/2007/opf" version="2.0"><metadata '
                   'xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>大书</dc:title></metadata>'
                   f'<manifest>{"".join(items)}</manifest><spine toc="ncx">{"".join(spine)}</spine></package>')
        z.writestr("OEBPS/toc.ncx",
                   f'<ncx xmlns="http://www.daisy.org/z3986/2005/ncx/"><navMap>{"".join(nav)}</navMap></ncx>')


def docx(work, rnd):
    main = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
    with zipfile.ZipFile(f"{work}/big.docx", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" '
                   'ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>'
                   '</Types>')
        z.writestr("_rels/.rels",
                   '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="r1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
                   'officeDocument" Target="word/document.xml"/></Relationships>')
        body = []
        for page in range(2000):
            if page % 10 == 0:
                body.append('<w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr>'
                            f'<w:r><w:t>第{page // 10 + 1}章</w:t></w:r></w:p>')
            body.extend(f"<w:p><w:r><w:t>{sentence(rnd, 40)}</w:t></w:r></w:p>" for _ in range(8))
            body.append('<w:p><w:r><w:br w:type="page"/></w:r></w:p>')
        z.writestr("word/document.xml", f'<w:document xmlns:w="{main}"><w:body>{"".join(body)}</w:body></w:document>')


def pdf(work, rnd):
    """Latin text in a standard font, a heading every ten pages, a page number on each."""
    lorem = "the quick brown fox jumps over the lazy dog while the river runs past the old mill".split()
    objs = {1: b"<< /Type /Catalog /Pages 2 0 R >>", 3: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}
    kids = []
    for page in range(1000):
        lines = [f"BT /F1 18 Tf 72 740 Td (Chapter {page // 10 + 1}) Tj ET"] if page % 10 == 0 else []
        for k in range(40):
            text = " ".join(rnd.choice(lorem) for _ in range(12))
            lines.append(f"BT /F1 11 Tf 72 {710 - 15 * k} Td ({text}) Tj ET")
        lines.append(f"BT /F1 9 Tf 300 40 Td ({page + 1}) Tj ET")
        stream = zlib.compress("\n".join(lines).encode())
        n = 4 + 2 * page
        objs[n] = b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(stream) + stream + b"\nendstream"
        objs[n + 1] = (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                       b"/Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % n)
        kids.append(b"%d 0 R" % (n + 1))
    objs[2] = b"<< /Type /Pages /Count %d /Kids [%s] >>" % (len(kids), b" ".join(kids))
    out, offsets = bytearray(b"%PDF-1.4\n"), {}
    for n in sorted(objs):
        offsets[n] = len(out)
        out += b"%d 0 obj\n" % n + objs[n] + b"\nendobj\n"
    xref = len(out)
    top = max(objs) + 1
    out += b"xref\n0 %d\n0000000000 65535 f \n" % top
    for n in range(1, top):
        out += b"%010d 00000 n \n" % offsets[n]
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (top, xref)
    open(f"{work}/big.pdf", "wb").write(bytes(out))


if __name__ == "__main__":
    if sys.argv[1] == "novels":
        novels(sys.argv[2], int(sys.argv[3]))
    else:
        rnd = random.Random(31)
        epub(sys.argv[2], rnd)
        docx(sys.argv[2], rnd)
        pdf(sys.argv[2], rnd)
