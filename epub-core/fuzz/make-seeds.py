#!/usr/bin/env python3
"""Writes the small seed corpus of each fuzz target into seeds/<target>/.

The files are committed; run this again only to change them. Each seed is a
small, valid example of what its reader takes in, so that mutations start
from every kind of structure the reader knows.
"""
import io
import os
import struct
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
PNG = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c6300010000050001"
    "0d0a2db40000000049454e44ae426082")


def write(target, name, data):
    folder = os.path.join(HERE, "seeds", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))


def zip_of(entries, stored_first=None):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        if stored_first:
            z.writestr(zipfile.ZipInfo(stored_first[0]), stored_first[1], zipfile.ZIP_STORED)
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


def xhtml(title, body, head=""):
    return ('<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE html><html xmlns="http://www.w3.org/1999/xhtml" '
            'xmlns:epub="http://www.idpf.org/2007/ops"><head><title>%s</title>%s</head><body>%s</body></html>'
            % (title, head, body))


# --- HTML -------------------------------------------------------------------
write("html", "page.html",
      '<!DOCTYPE html><html lang="zh"><head><meta charset="utf-8"><title>书名</title>'
      '<meta name="author" content="作者"><meta name="description" content="简介"></head><body>'
      '<h1>第一章</h1><p class="a" id="p1">正文 &amp; <b>粗</b><i>斜</i><a href="#p2">链接</a></p>'
      '<img src="images/a.png" alt="图"><img src="data:image/png;base64,AAAA"><img src="https://x.example/a.png">'
      '<h2>第二章</h2><p id="p2">段落<br>换行</p><ul><li>一<li>二</ul>'
      '<table><caption>表</caption><tr><th scope="col">头<td colspan="2">格</table>'
      '<ruby>漢<rp>(</rp><rt>kan</rt><rp>)</rp></ruby><script>if(a<b)x()</script><style>p>b{}</style>'
      '</body></html>')
write("html", "foreign.html",
      '<p>前</p><svg><g><foreignObject><div><p>内</p></div></foreignObject><image href="a.png"/></g></svg>'
      '<math><mrow><mi>x</mi><mtext>文</mtext></mrow></math><p>后</p>')
write("html", "doctype.xhtml",
      '<?xml version="1.0"?>\n<!DOCTYPE html [ <!ENTITY x "y"> ]>\n'
      '<html xmlns="http://www.w3.org/1999/xhtml"><body><h1>题</h1><p>&x;正文</p></body></html>')
write("html", "links.html",
      '<a href="java&#1;script:alert(1)">a</a><a href="vb\x01script:x">b</a><a href="ja vascript:x">c</a>'
      '<a href="data:text/html,x">d</a><a href="mailto:a@b.c">e</a><a href="../c2.xhtml#n">f</a>'
      '<p onclick="x()" style="color:red" title=\'say "hi"\'>g</p><!-- a > b --><?php x ?>')
write("html", "gbk.html", "<html><head><meta charset=gbk><title>\xd6\xd0</title></head><body><p>\xce\xc4</p>"
      .encode("latin-1") + b"</body></html>")

# --- EPUB -------------------------------------------------------------------
CONTAINER = ('<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">'
             '<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/>'
             '</rootfiles></container>')


def opf(version, manifest, spine, meta="", spine_attr=""):
    return ('<?xml version="1.0" encoding="UTF-8"?><package xmlns="http://www.idpf.org/2007/opf" version="%s" '
            'unique-identifier="id"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/" '
            'xmlns:opf="http://www.idpf.org/2007/opf"><dc:title>书名</dc:title><dc:creator>作者</dc:creator>'
            '<dc:language>zh</dc:language><dc:identifier id="id">urn:isbn:9787000000000</dc:identifier>%s'
            '</metadata><manifest>%s</manifest><spine%s>%s</spine></package>' % (version, meta, manifest, spine_attr, spine))


write("epub", "epub3.epub", zip_of([
    ("META-INF/container.xml", CONTAINER),
    ("OEBPS/content.opf", opf("3.0",
        '<item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>'
        '<item id="c1" href="text/c1.xhtml" media-type="application/xhtml+xml"/>'
        '<item id="c2" href="text/c2.xhtml" media-type="application/xhtml+xml"/>'
        '<item id="img" href="images/cover.png" media-type="image/png" properties="cover-image"/>',
        '<itemref idref="c1"/><itemref idref="c2"/>',
        '<meta property="belongs-to-collection" id="s">丛书</meta><meta refines="#s" property="group-position">2</meta>')),
    ("OEBPS/nav.xhtml", xhtml("目录", '<nav epub:type="toc"><ol><li><a href="text/c1.xhtml">第一章</a></li>'
                                     '<li><a href="text/c2.xhtml#s">第二章</a></li></ol></nav>')),
    ("OEBPS/text/c1.xhtml", xhtml("一", '<h1>第一章</h1><p>正文<img src="../images/cover.png" alt=""/></p>'
                                      '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">'
                                      '<image xlink:href="../images/cover.png"/></svg>')),
    ("OEBPS/text/c2.xhtml", xhtml("二", '<h2 id="s">第二章</h2><p>段<a href="c1.xhtml">回</a></p>')),
    ("OEBPS/images/cover.png", PNG),
], stored_first=("mimetype", "application/epub+zip")))
write("epub", "epub2.epub", zip_of([
    ("META-INF/container.xml", CONTAINER),
    ("OEBPS/content.opf", opf("2.0",
        '<item id="ncx" href="toc.ncx" media-type="application/x-dtbncx+xml"/>'
        '<item id="c1" href="c1.html" media-type="application/xhtml+xml"/>',
        '<itemref idref="c1"/>', '<meta name="cover" content="c1"/><meta name="calibre:series" content="丛"/>',
        ' toc="ncx"')),
    ("OEBPS/toc.ncx", '<?xml version="1.0"?><ncx xmlns="http://www.daisy.org/z3986/2005/ncx/" version="2005-1">'
                      '<navMap><navPoint id="n1"><navLabel><text>第一章</text></navLabel><content src="c1.html"/>'
                      '</navPoint></navMap></ncx>'),
    ("OEBPS/c1.html", '<?xml version="1.0"?><!DOCTYPE html [<!ENTITY nbsp "&#160;">]>'
                      '<html xmlns="http://www.w3.org/1999/xhtml"><body><p>正文&nbsp;一</p></body></html>'),
], stored_first=("mimetype", "application/epub+zip")))

# --- DOCX -------------------------------------------------------------------
W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" ' \
    'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" ' \
    'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" ' \
    'xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing"'


def para(text, style=None, outline=None):
    ppr = ""
    if style or outline is not None:
        ppr = "<w:pPr>%s%s</w:pPr>" % ('<w:pStyle w:val="%s"/>' % style if style else "",
                                     '<w:outlineLvl w:val="%d"/>' % outline if outline is not None else "")
    return '<w:p>%s<w:r><w:t xml:space="preserve">%s</w:t><w:tab/><w:br/></w:r></w:p>' % (ppr, text)


IMAGE_PARA = ('<w:p><w:r><w:drawing><wp:inline><a:graphic><a:graphicData><a:blip r:embed="rImg"/>'
              '</a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>')
write("docx", "book.docx", zip_of([
    ("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                            '<Default Extension="png" ContentType="image/png"/></Types>'),
    ("_rels/.rels", '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                    '<Relationship Id="r1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>'
                    '</Relationships>'),
    ("word/_rels/document.xml.rels",
     '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
     '<Relationship Id="rImg" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/a.png"/>'
     '</Relationships>'),
    ("word/styles.xml", '<?xml version="1.0"?><w:styles %s><w:style w:styleId="Heading1"><w:name w:val="heading 1"/>'
                        '</w:style><w:style w:styleId="TOC1"><w:name w:val="toc 1"/></w:style></w:styles>' % W),
    ("word/document.xml", '<?xml version="1.0"?><w:document %s><w:body>%s</w:body></w:document>' % (W,
        para("目录", "TOC1") + para("第一章", "Heading1") + para("正文一") + IMAGE_PARA +
        para("第二章", outline=0) + para("正文二"))),
    ("word/media/a.png", PNG),
    ("docProps/core.xml", '<?xml version="1.0"?><cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" '
                          'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/">'
                          '<dc:title>书名</dc:title><dc:creator>作者</dc:creator><dcterms:created>2024-01-01</dcterms:created>'
                          '</cp:coreProperties>'),
]))

# --- MOBI -------------------------------------------------------------------


def palm_db(records, kind=b"BOOKMOBI"):
    head = bytearray(78)
    head[0:8] = b"fuzzbook"
    head[60:68] = kind
    struct.pack_into(">H", head, 76, len(records))
    offset = 78 + 8 * len(records) + 2
    table = b""
    for r in records:
        table += struct.pack(">II", offset, 0)
        offset += len(r)
    return bytes(head) + table + b"\0\0" + b"".join(records)


def palmdoc(text):
    out = bytearray()
    for b in text:
        if 0x09 <= b <= 0x7F:
            out.append(b)
        else:
            out += bytes([1, b])
    # One back reference: repeat the first three bytes.
    out += bytes([0x80 | ((len(text) >> 5) & 0x3F), ((len(text) << 3) & 0xFF)])
    return bytes(out)


def record0(compression, n_text, first_image, exth_records, name=b"Full Name", code_page=65001, version=6):
    exth = b""
    for t, d in exth_records:
        exth += struct.pack(">II", t, len(d) + 8) + d
    exth = b"EXTH" + struct.pack(">II", 12 + len(exth), len(exth_records)) + exth
    r = bytearray(16 + 232)
    struct.pack_into(">HHIHH", r, 0, compression, 0, 0, n_text, 4096)
    r[16:20] = b"MOBI"
    struct.pack_into(">II", r, 20, 232, 2)
    struct.pack_into(">I", r, 28, code_page)
    struct.pack_into(">I", r, 36, version)
    struct.pack_into(">I", r, 108, first_image)
    struct.pack_into(">I", r, 128, 0x40)
    struct.pack_into(">II", r, 188, 1, n_text)
    name_at = len(r) + len(exth)
    struct.pack_into(">II", r, 84, name_at, len(name))
    return bytes(r) + exth + name + b"\0\0\0\0"


HTML = ('<html><head><guide></guide></head><body><p>书名</p><mbp:pagebreak/><h2>第一章</h2><p>甲乙 &amp; 丙</p>'
        '<img recindex="1"/><mbp:pagebreak/><h2>第二章</h2><p>正文</p></body></html>').encode()
EXTH = [(100, "作者".encode()), (101, b"pub"), (103, "简介".encode()), (503, "书名".encode()), (201, struct.pack(">I", 0))]
write("mobi", "palmdoc.mobi", palm_db([record0(2, 2, 3, EXTH), palmdoc(HTML[:60]), palmdoc(HTML[60:]), PNG, b"FLIS\0\0\0\x08"]))
write("mobi", "plain.mobi", palm_db([record0(1, 1, 0xFFFFFFFF, [], code_page=1252), "<p>caf\xe9</p>".encode("latin-1")]))
write("mobi", "kf8.mobi", palm_db([record0(1, 1, 0xFFFFFFFF, EXTH, version=8),
                                   b"<html><head><style>p{}</style></head><body><h1>\xe7\xab\xa0</h1><p>x</p></body></html>"]))
write("mobi", "palmdoc.prc", palm_db([bytes(struct.pack(">HHIHH", 2, 0, 0, 1, 4096)) + b"\0" * 6,
                                      palmdoc("第一章\n正文\n第二章\n正文".encode())], kind=b"TEXtREAd"))

# --- PDF --------------------------------------------------------------------


def pdf(objects):
    out = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"
    offsets = []
    for i, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for o in offsets:
        out += b"%010d 00000 n \n" % o
    out += b"trailer\n<< /Size %d /Root 1 0 R /Info %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (
        len(objects) + 1, len(objects), xref)
    return out


def stream(data, flate=False, extra=b""):
    if flate:
        data = zlib.compress(data)
        extra += b" /Filter /FlateDecode"
    return b"<< /Length %d%s >>\nstream\n" % (len(data), extra) + data + b"\nendstream"


CONTENT = b"BT /F1 24 Tf 72 720 Td (Chapter 1) Tj 0 -30 Td [(Hello) -250 (world)] TJ T* (more text) ' ET"
write("pdf", "text.pdf", pdf([
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
    stream(CONTENT, flate=True),
    b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> /Contents 7 0 R >>",
    stream(b"BT /F1 12 Tf 72 700 Td <4869> Tj ET"),
    b"<< /Title (Book) /Author <FEFF4F5C8005> >>",
]))
TOUNICODE = (b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap 1 begincodespacerange <0000> <FFFF> "
             b"endcodespacerange 2 beginbfchar <0001> <4E2D> <0002> <6587> endbfchar 1 beginbfrange <0003> <0004> "
             b"<0041> endbfrange endcmap CMapName currentdict /CMap defineresource pop end end")
write("pdf", "cid.pdf", pdf([
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 R >> /XObject << /Im1 8 0 R >> >> /Contents 4 0 R >>",
    stream(b"BT /F1 12 Tf 1 0 0 1 72 700 Tm <00010002> Tj 0 -14 Td <00030004> Tj ET q 10 0 0 10 0 0 cm /Im1 Do Q", flate=True),
    b"<< /Type /Font /Subtype /Type0 /BaseFont /Song /Encoding /Identity-H /DescendantFonts [6 0 R] /ToUnicode 7 0 R >>",
    b"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Song /CIDSystemInfo << /Registry (Adobe) /Ordering (GB1) /Supplement 2 >> /W [1 [1000 1000]] >>",
    stream(TOUNICODE, flate=True),
    stream(b"\xff" * 3, extra=b" /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceRGB /BitsPerComponent 8"),
    b"<< /Title (CID) >>",
]))

# --- the OCR road's page check (pictures held to the bound before rendering) --
IMAGE_LIE = stream(b"\x00" * 16, flate=True,
                   extra=b" /Type /XObject /Subtype /Image /Width 100000 /Height 100000 /ColorSpace /DeviceGray /BitsPerComponent 8")
write("pdf_page", "picture-lie.pdf", pdf([
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /Resources << /XObject << /Im1 6 0 R >> >> >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 595] /Resources << >> /Contents 5 0 R >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 595] /Contents 5 0 R >>",
    stream(b"q 420 0 0 595 0 0 cm /Im1 Do Q"),
    IMAGE_LIE,
    b"<< /Title (lie) >>",
]))
write("pdf_page", "forms.pdf", pdf([
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 595] /Resources << /XObject << /Fm1 5 0 R >> >> /Contents 4 0 R >>",
    stream(b"/Fm1 Do"),
    stream(b"/Fm1 Do /Im1 Do", extra=b" /Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << /Fm1 5 0 R /Im1 6 0 R >> >>"),
    IMAGE_LIE,
    b"<< /Title (forms) >>",
]))

# --- comic ------------------------------------------------------------------
write("comic", "pages.zip", zip_of([("page2.png", PNG), ("page10.png", PNG), ("sub/page1.jpg", b"\xff\xd8\xff\xe0jpeg"),
                                    ("notes.txt", b"x"), ("__MACOSX/._page1.png", b"x")]))

# --- inputs that once broke a reader ----------------------------------------
DEEP_SVG = "<svg>" + "<g>" * 512
DEEP_MATH = "<math>" + "<mrow>" * 512
write("html", "deep-svg.html", "<p>前</p>" + DEEP_SVG)
write("html", "deep-math.html", "<p>前</p>" + DEEP_MATH)
write("epub", "deep-svg.epub", zip_of([
    ("META-INF/container.xml", CONTAINER),
    ("OEBPS/content.opf", opf("3.0",
        '<item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>'
        '<item id="c1" href="c1.xhtml" media-type="application/xhtml+xml"/>', '<itemref idref="c1"/>')),
    ("OEBPS/nav.xhtml", xhtml("目录", '<nav><ol><li><a href="c1.xhtml">一</a>' + DEEP_MATH + '</li></ol></nav>')),
    ("OEBPS/c1.xhtml", xhtml("一", "<p>正文</p>" + DEEP_SVG)),
], stored_first=("mimetype", "application/epub+zip")))
write("mobi", "deep-svg.mobi", palm_db([record0(1, 1, 0xFFFFFFFF, []), ("<p>正文</p>" + DEEP_SVG).encode()]))


# The picture decoders: the first byte chooses the picture check (0), a PDF
# picture of declared parameters (1: fifteen bytes of them, then its data),
# or the stream filters alone (2: five bytes of predictor parameters).
FIXTURES = os.path.join(HERE, "..", "tests", "fixtures")


def fixture(path):
    with open(os.path.join(FIXTURES, path), "rb") as f:
        return f.read()


def pdf_picture(width, height, bits, space, filt, predictor=0, columns=0, b11=0, b12=0, flags=0):
    return bytes([1, width - 32, height - 32, bits, space, filt, predictor]) + struct.pack(">I", columns) + \
        bytes([0, b11, b12, flags, 0])


PROGRESSIVE = fixture("pictures/progressive.jpg")
write("picture", "png", b"\0" + PNG)
write("picture", "progressive-jpeg", b"\0" + PROGRESSIVE)
write("picture", "avif", b"\0" + fixture("pictures/small.avif"))
write("picture", "svg-styles", b"\0" + ('<svg xmlns="http://www.w3.org/2000/svg"><style>rect{fill:red}</style>'
                                        '<rect style="font-family:\'x\';fill:url(#g)" width="1"/></svg>').encode())
grey_rows = b"".join(bytes([0]) + bytes((x * 7 + y) & 0xFF for x in range(36)) for y in range(34))
write("picture", "pdf-grey-png-rows", pdf_picture(36, 34, 3, 0, 1, 11, 36, 1, 3) + grey_rows)
write("picture", "pdf-g4", pdf_picture(48, 40, 0, 0, 6, 0, 48, 0xFF, 1) + fixture("pdf/pictures/checker-48x40.g4"))
write("picture", "pdf-jpeg", pdf_picture(48, 40, 3, 1, 7) + PROGRESSIVE)
write("picture", "pdf-rgb16", pdf_picture(32, 32, 4, 1, 0) + bytes((k * 13) & 0xFF for k in range(32 * 32 * 6)))
write("picture", "pdf-cmyk-tiff-rows", pdf_picture(32, 32, 3, 2, 1, 1, 32, 4, 3) + bytes(k & 0xFF for k in range(32 * 32 * 4)))
write("picture", "filters-lzw", bytes([2, 0, 1, 0, 3, 8]) + b"\x80\x0B\x60\x50\x22\x0C\x0C\x85\x01")

# The first byte picks the split rule (0 automatic, 1 smart, 2 fixed length,
# 3 delimiter); the rest is the file.
NOVEL = "书名\n作者：某人\n\n第一章 起\n正文一段。\n“对话。”\n\n第二章 承\n正文二段。\n第一节 小节\n节里的字。\n"
write("txt", "auto-utf8", b"\0" + NOVEL.encode("utf-8"))
write("txt", "smart-gbk", b"\x05" + NOVEL.encode("gbk"))
write("txt", "fixed-utf16", b"\x02" + "\ufeff".encode("utf-16-le") + NOVEL.encode("utf-16-le"))
write("txt", "delimiter", b"\x07" + "前言\n***\n甲\n***\n乙\n".encode("utf-8"))
write("txt", "english-auto", b"\0" + b"Prologue\nText.\n\nChapter 1\nOne.\n\nChapter II\nTwo.\n")
