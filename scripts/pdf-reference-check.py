#!/usr/bin/python3
"""pdf-reference-check.py -- the text of our PDF import held against poppler's reading of the same file.

    pdf-reference-check.py KORDO PDF_OR_DIR... [--with-shared] [-v]

Each PDF is imported with `kordo invoke import_pdf_commit` into a data folder of its own and read with
`pdftotext` (poppler-utils). Every line poppler reads must be in the imported book (titles and chapter
texts, white space aside; a line-end hyphen may have joined its word), except what the import left out as
furniture and said so: lines in a page-number form, lines that recur on several pages once digits
are masked, and headers naming a chapter of the book (any letter case, a page number at one end), when the warning names headers, footers or page numbers; contents entries (and the lines of
their titles wrapped under them) when it names a contents page. Presentation forms (Latin ligatures, Kangxi radicals, compatibility ideographs) count as
the characters they stand for, and a ligature's letters written low byte first as those letters (a radical or compatibility ideograph as any unified ideograph: its font may
draw it with the glyph of another than its decomposition). A line with right-to-left letters,
which poppler sets as it stands on the page and the import as it is read, is held word by word, each word in either
order. One line per file with the characters poppler read, those left out as
furniture and those missing; exit status 1 when any file misses one. --with-shared adds the text PDFs
of books-from-other-tools (and its layout matrix) in the shared folder beside the repository, where
there is one.
"""
import glob
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unicodedata


# The radicals' ideographs where NFKC has none: the table the import folds them by.
RADICALS = {int(a, 16): chr(int(b, 16)) for a, b in re.findall(
    r'\{0x([0-9A-F]+), 0x([0-9A-F]+)\}', open(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'epub-core',
                                                          'src', 'import', 'pdf_cjk_radicals.inc')).read())}


def folded(c):
    o = ord(c)
    if o in RADICALS:
        return RADICALS[o]
    if 0xFB00 <= o <= 0xFB06 or 0x2E80 <= o <= 0x2FDF or 0xF900 <= o <= 0xFAFF or 0x2F800 <= o <= 0x2FA1F:
        return unicodedata.normalize('NFKC', c)
    return c


# A ligature's letters that a re-distiller wrote low byte first read as two or more ideographs at code
# points ending in 00 ("\u6600\u6900" for "fi"): as their letters, which the import reads.
# Its ligatures of three letters: the first letter's unit, then one whose high byte adds up the other two ("\u6600\ucf00"
# for "ffi"), which the import reads as the letters.
THREE_LETTERS = {'\u6600\ucf00': 'ffi', '\u6600\ud200': 'ffl'}
THREE_LETTERS_LOW_BYTE_FIRST = re.compile('|'.join(THREE_LETTERS))
LOW_BYTE_FIRST = re.compile('[%s]{2,}' % ''.join(chr(b << 8) for b in list(range(0x41, 0x5B)) + list(range(0x61, 0x7B))))


def key(s):
    """White space gone, presentation forms folded, soft hyphens and the direction marks poppler adds dropped,
    a letter and its combining marks composed (poppler writes an accent drawn over a letter as a mark after it),
    a visible space (a typewriter font's open box at the space's code, which poppler may read as a space) as a space,
    control characters, C0 and C1 alike (poppler's reading of glyphs no name maps: rules, boxes, a bitmap
    font's codes read as Latin-1), dropped."""
    s = THREE_LETTERS_LOW_BYTE_FIRST.sub(lambda m: THREE_LETTERS[m.group()], s)
    s = LOW_BYTE_FIRST.sub(lambda m: ''.join(chr(ord(c) >> 8) for c in m.group()), s)
    return unicodedata.normalize('NFC', ''.join(folded(c) for c in s if not c.isspace() and unicodedata.category(c) != 'Cc'
                                                and c not in '\u00ad\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2423'))


PAGE_NUMBER = re.compile(r'^(?:[-–—]\s*)?(?:\d+|[ivxlcdm]+|[IVXLCDM]+)(?:\s*[-–—])?$|^第\s*\d+\s*页$|^\d+\s*/\s*\d+$'
                         r'|^(?:page|Page|PAGE)\s+\d+(?:\s+of\s+\d+)?$')
CONTENTS_HEADING = re.compile(r'^(?:目\s*录|目\s*次|Contents|CONTENTS|Table of Contents)$')
CONTENTS_ENTRY = re.compile(r'(?:\.{2,}|…+|·{2,}|\s)\s*(?:\d+|[ivxlcdm]+|\?)$')
# An entry whose page number poppler sets on a line of its own, and whose title may wrap under it; its
# leaders may be dots set apart (a typesetter's dots each in a box of its own, read with spaces between).
LEADERS_END = re.compile(r'(?:\.{2,}|(?:\.\s+){2,}\.|…+|·{2,})\s*$')


def is_ideograph_form(c):
    o = ord(c)
    return 0x2E80 <= o <= 0x2FDF or 0xF900 <= o <= 0xFAFF or 0x2F800 <= o <= 0x2FA1F


UNIFIED_IDEOGRAPH = '[\u3400-\u4DBF\u4E00-\u9FFF\uFA0E-\uFA29\U00020000-\U0003134F]'


def form_pattern(line):
    """A line whose radicals or compatibility ideographs stand for any unified ideograph: the import reads
    such a form as the ideograph its font draws with the same glyph, which may not be the form's
    decomposition. None when the line has no such form."""
    raw = ''.join(c for c in line if not c.isspace() and c not in '\u00ad\u200e\u200f\u202a\u202b\u202c\u202d\u202e')
    if not any(is_ideograph_form(c) for c in raw):
        return None
    return re.compile(''.join(UNIFIED_IDEOGRAPH if is_ideograph_form(c) else re.escape(folded(c)) for c in raw))


def unhyphenated(s):
    """Without hyphens, ASCII or U+2010 alike: the hyphen a line ends with may have joined its word, and
    the line's other hyphens are held against a text whose hyphens are all gone."""
    return s.replace('-', '').replace('\u2010', '')


RTL_LETTER = re.compile('[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFC]')


def rtl_lost(line, ours):
    """What a line is missing from the book, where it holds right-to-left letters only its words that the book
    has in neither order: poppler sets such words as they stand on the page, the import as they are read."""
    if not RTL_LETTER.search(line):
        return len(key(line))
    words = [key(w) for w in re.split('[\\s\u200e\u200f\u202a-\u202e]+', line)]
    return sum(len(w) for w in words if w and w not in ours and w[::-1] not in ours)


def masked(line):
    return re.sub(r'\d+', '#', re.sub(r'\b[ivxlcdm]+\b', '#', key(line).lower()))


class Kordo:
    def __init__(self, exe):
        self.dir = tempfile.mkdtemp(prefix='kordo-refcheck-')
        here = os.path.dirname(os.path.abspath(exe))
        for f in [exe] + glob.glob(os.path.join(here, 'kordo-*.so')):
            shutil.copy2(f, self.dir)
        self.exe = os.path.join(self.dir, os.path.basename(exe))

    def import_pdf(self, path):
        r = subprocess.run([self.exe, 'invoke', 'import_pdf_commit',
                            json.dumps({'sourcePath': os.path.abspath(path), 'options': {'createBook': True}})],
                           cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        out = r.stdout.decode('utf-8', errors='replace').strip()
        try:
            payload = (json.loads(out.splitlines()[0]) or {}).get('payload') or {}
        except (ValueError, IndexError):
            payload = {}
        if r.returncode != 0 or not payload.get('bookId'):
            return None, (out + r.stderr.decode('utf-8', errors='replace'))[-400:]
        db = sqlite3.connect(os.path.join(self.dir, 'data', 'library.db'))
        rows = db.execute('SELECT title, content_text FROM chapters WHERE book_id=? ORDER BY sort_no',
                          (payload['bookId'],)).fetchall()
        db.close()
        text = '\n'.join('%s\n%s' % (t or '', c or '') for t, c in rows)
        return (text, ' '.join(payload.get('warnings') or []), [t for t, _ in rows if t]), None

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def plain(s):
    """The letters and digits of a line in lower case: a title as a header prints it."""
    return ''.join(c for c in s.lower() if c.isalnum())


def names_title(line, title_keys, text_key):
    """A header naming a chapter of the book, in any letter case, with the page's number at one end: its
    title, or its title and the name set under it that the book keeps as text."""
    p = plain(line)
    for c in (p, p.lstrip('0123456789'), p.rstrip('0123456789')):
        if c in title_keys or any(c.startswith(t) and len(c) > len(t) and c[len(t):] in text_key for t in title_keys):
            return True
    return False


def reference_pages(path):
    r = subprocess.run(['pdftotext', '-enc', 'UTF-8', path, '-'], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=300)
    return r.stdout.decode('utf-8', errors='replace').split('\f')


def check(k, path, verbose):
    got, err = k.import_pdf(path)
    if got is None:
        return {'error': err}
    text, warnings, titles = got
    title_keys = {plain(t) for t in titles} - {''}
    text_key = plain(text)
    ours = key(text)
    ours_unhyphenated = unhyphenated(ours)
    furniture_said = any(w in warnings for w in ('页眉', '页脚', '页码'))
    contents_said = '目录' in warnings
    pages = reference_pages(path)
    on_pages = {}
    for p, page in enumerate(pages):
        for line in page.splitlines():
            if key(line):
                on_pages.setdefault(masked(line), set()).add(p)
    res = {'chars': 0, 'furniture': 0, 'missing': 0, 'examples': []}
    for page in pages:
        entry = None  # the title of the contents entry above, as far as it is read
        for line in page.splitlines():
            k_line = key(line)
            if not k_line:
                continue
            res['chars'] += len(k_line)
            stripped = line.strip()
            if contents_said and LEADERS_END.search(stripped):
                entry = plain(LEADERS_END.sub('', stripped))
                res['furniture'] += len(k_line)
                continue
            if entry is not None and contents_said and not PAGE_NUMBER.match(stripped):
                wrapped = entry + plain(line)
                if any(t.startswith(wrapped) for t in title_keys):
                    entry = wrapped
                    res['furniture'] += len(k_line)
                    continue
                entry = None
            if k_line in ours or unhyphenated(k_line) in ours_unhyphenated:
                continue
            pattern = form_pattern(line)
            if pattern and pattern.search(ours):
                continue
            # poppler may set a folio at the end of the line beside it
            folio = re.match(r'^(.*?)(?:\d+|[ivxlcdm]+)$', k_line)
            if furniture_said and folio and folio.group(1) and unhyphenated(folio.group(1)) in ours_unhyphenated:
                res['furniture'] += len(k_line) - len(folio.group(1))
                continue
            if furniture_said and (PAGE_NUMBER.match(stripped) or len(on_pages.get(masked(line), ())) >= 2 or
                                   names_title(line, title_keys, text_key)):
                res['furniture'] += len(k_line)
                continue
            if contents_said and (CONTENTS_ENTRY.search(stripped) or CONTENTS_HEADING.match(stripped)):
                res['furniture'] += len(k_line)
                continue
            lost = rtl_lost(line, ours)
            if lost == 0:
                continue
            res['missing'] += lost
            res['examples'].append(stripped)
    return res


def main():
    args = [a for a in sys.argv[1:] if not a.startswith('-')]
    verbose = '-v' in sys.argv
    if len(args) < 2:
        sys.exit(__doc__)
    exe, targets = args[0], args[1:]
    if '--with-shared' in sys.argv:
        here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        for d in (os.path.join(here, '..', 'shared'), os.path.join(here, '..', '..', 'shared')):
            books = os.path.join(d, 'books-from-other-tools')
            if os.path.isdir(books):
                targets += [books, os.path.join(books, 'matrix')]
                break
    pdfs = []
    for t in targets:
        pdfs += sorted(p for p in glob.glob(os.path.join(t, '*.pdf')) if not os.path.basename(p).startswith('scan-')) \
            if os.path.isdir(t) else [t]
    k = Kordo(exe)
    failed = 0
    try:
        print('%-64s %8s %9s %8s' % ('file', 'chars', 'furniture', 'missing'))
        for pdf in pdfs:
            r = check(k, pdf, verbose)
            name = os.path.basename(pdf)
            if 'error' in r:
                failed += 1
                print('%-64s import failed: %s' % (name, r['error'].replace('\n', ' ')[:200]))
                continue
            bad = r['missing'] > 0
            failed += bad
            print('%-64s %8d %9d %8d%s' % (name, r['chars'], r['furniture'], r['missing'], '  FAIL' if bad else ''))
            if bad and verbose:
                for e in r['examples'][:5]:
                    print('    missing: %s' % e[:120])
    finally:
        k.close()
    print('%d of %d files read as poppler reads them' % (len(pdfs) - failed, len(pdfs)))
    sys.exit(1 if failed else 0)


if __name__ == '__main__':
    main()
