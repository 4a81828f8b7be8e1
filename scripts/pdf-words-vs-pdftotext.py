#!/usr/bin/python3
"""pdf-words-vs-pdftotext.py -- how many words of our PDF import differ from poppler's reading, per maker.

    pdf-words-vs-pdftotext.py KORDO PDF_OR_DIR... [-j N] [--worst N] [--files] [--exclude REGEX]

Each PDF is imported with `kordo invoke import_pdf_commit` (see pdf-reference-check.py) and read with plain
`pdftotext`. Both texts become word sequences: split at white space, every CJK character a word of its own,
presentation forms (Latin ligatures, radicals, compatibility ideographs) and full-width spaces folded as
poppler folds them, hyphens dropped (a word poppler breaks at a line-end hyphen joined again). From poppler's
text go the running headers and page numbers (among a page's first or last two lines: those in a page-number
form, short ones at the edge of several pages, and seldom elsewhere, once digits are masked, but for as many
of them as our text holds) and, when the import says it left out a contents page, the contents entries.
The two sequences are aligned; a word differs when it is on one side only. The share per file is
max(poppler's words unmatched, ours unmatched) / poppler's words. The maker of a file is the folder it lies
in (for a folder of folders) or its name up to the first '-'. Prints per maker the files, words and % differing,
then the worst differences (poppler's words → ours). --exclude leaves out the files whose names match
(those whose fonts map no text, which poppler reads as codes).
"""
import difflib
import importlib.util
import os
import re
import sys
from concurrent.futures import ThreadPoolExecutor

_spec = importlib.util.spec_from_file_location(
    'refcheck', os.path.join(os.path.dirname(os.path.abspath(__file__)), 'pdf-reference-check.py'))
ref = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ref)

CJK = re.compile('([\u2e80-\u2fdf\u3000-\u303f\u3040-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff00-\uffef'
                 '\U00020000-\U0003134f])')
LINE_END_HYPHEN = re.compile(r'([^\s])[-\u2010\u00ad]\n\s*([a-z])')


def fold(s):
    s = ref.THREE_LETTERS_LOW_BYTE_FIRST.sub(lambda m: ref.THREE_LETTERS[m.group()], s)
    s = ref.LOW_BYTE_FIRST.sub(lambda m: ''.join(chr(ord(c) >> 8) for c in m.group()), s)
    s = ''.join(ref.folded(c) for c in s)
    return s.replace('\u3000', ' ')


def words(text):
    out = []
    for w in CJK.sub(r' \1 ', fold(text)).split():
        k = ref.key(w).replace('-', '').replace('\u2010', '')
        if k:
            out.append(k)
    return out


# Running headers and footers stand among a page's first or last lines, most
# times the line comes (a line the text repeats may come at a page's edge too).
EDGE_LINES = 2
EDGE_SHARE = 0.6


def reference_text(pages, warnings, ours=''):
    furniture = any(w in warnings for w in ('页眉', '页脚', '页码'))
    contents = '目录' in warnings
    at_edge, anywhere = {}, {}
    for p, page in enumerate(pages):
        lines = [line.strip() for line in page.splitlines() if line.strip()]
        for i, line in enumerate(lines):
            anywhere[ref.masked(line)] = anywhere.get(ref.masked(line), 0) + 1
            if i < EDGE_LINES or i >= len(lines) - EDGE_LINES:
                at_edge.setdefault(ref.masked(line), set()).add(p)

    # A line our text holds as often as poppler shows it is text, at whatever edge it stands.
    ours_key = ref.key(ours)
    kept_in_ours = {}

    def running(s):
        k = ref.masked(s)
        if not (len(at_edge.get(k, ())) >= 2 and len(at_edge[k]) >= EDGE_SHARE * anywhere[k]):
            return False
        if k not in kept_in_ours:
            kept_in_ours[k] = ours_key.count(ref.key(s)) if ref.key(s) else 0
        kept_in_ours[k] -= 1
        return kept_in_ours[k] < 0
    kept = []
    for page in pages:
        lines = [line.strip() for line in page.splitlines() if line.strip()]
        for i, s in enumerate(lines):
            edge = i < EDGE_LINES or i >= len(lines) - EDGE_LINES
            if edge and ref.PAGE_NUMBER.match(s):
                continue
            if edge and furniture and len(s.split()) <= 12 and running(s):
                continue
            if contents and (ref.LEADERS_END.search(s) or ref.CONTENTS_ENTRY.search(s) or ref.CONTENTS_HEADING.match(s)):
                continue
            kept.append(s)
        kept.append('')
    return LINE_END_HYPHEN.sub(r'\1\2', '\n'.join(kept))


def maker_of(path, roots):
    d = os.path.dirname(os.path.abspath(path))
    if d not in roots:
        return os.path.basename(d)
    return os.path.basename(path).split('-')[0]


def measure(k, path):
    got, err = k.import_pdf(path)
    pages = ref.reference_pages(path)
    if got is None:
        theirs = words(reference_text(pages, ''))
        return {'ref': len(theirs), 'diff': len(theirs), 'error': err, 'chunks': []}
    text, warnings, titles = got
    theirs = words(reference_text(pages, warnings, text))
    ours = words(text)
    sm = difflib.SequenceMatcher(None, theirs, ours, autojunk=False)
    matched = sum(b.size for b in sm.get_matching_blocks())
    chunks = [(max(i2 - i1, j2 - j1), ' '.join(theirs[i1:i2])[:100], ' '.join(ours[j1:j2])[:100])
              for op, i1, i2, j1, j2 in sm.get_opcodes() if op != 'equal']
    return {'ref': len(theirs), 'diff': max(len(theirs) - matched, len(ours) - matched), 'chunks': chunks}


def main():
    args = sys.argv[1:]
    jobs, worst, per_file, exclude = 3, 25, False, None
    targets = []
    i = 0
    while i < len(args):
        if args[i] == '-j':
            jobs = int(args[i + 1]); i += 1
        elif args[i] == '--worst':
            worst = int(args[i + 1]); i += 1
        elif args[i] == '--exclude':
            exclude = re.compile(args[i + 1]); i += 1
        elif args[i] == '--files':
            per_file = True
        else:
            targets.append(args[i])
        i += 1
    if len(targets) < 2:
        sys.exit(__doc__)
    exe, targets = targets[0], targets[1:]
    pdfs, roots = [], set()
    for t in targets:
        if os.path.isdir(t):
            roots.add(os.path.abspath(t))
            for dirpath, _, files in os.walk(t):
                pdfs += sorted(os.path.join(dirpath, f) for f in files
                               if f.endswith('.pdf') and not f.startswith('scan-'))
        else:
            pdfs.append(t)
    if exclude:
        pdfs = [p for p in pdfs if not exclude.search(os.path.basename(p))]
    kordos = [ref.Kordo(exe) for _ in range(jobs)]
    try:
        with ThreadPoolExecutor(jobs) as pool:
            results = list(pool.map(lambda ip: measure(kordos[ip[0] % jobs], ip[1]), enumerate(pdfs)))
    finally:
        for k in kordos:
            k.close()
    by_maker, chunks = {}, []
    for pdf, r in zip(pdfs, results):
        m = by_maker.setdefault(maker_of(pdf, roots), [0, 0, 0])
        m[0] += 1; m[1] += r['ref']; m[2] += r['diff']
        name = os.path.basename(pdf)
        if per_file or 'error' in r:
            print('%-60s %7d %6d %6.2f%%%s' % (name, r['ref'], r['diff'], 100.0 * r['diff'] / max(r['ref'], 1),
                                               ('  import failed: ' + r['error'].replace('\n', ' ')[:80]) if 'error' in r else ''))
        chunks += [(n, name, a, b) for n, a, b in r['chunks']]
    print('%-24s %5s %8s %8s %7s' % ('maker', 'files', 'words', 'differ', '%'))
    total = [0, 0, 0]
    for m in sorted(by_maker):
        f, w, d = by_maker[m]
        total = [total[0] + f, total[1] + w, total[2] + d]
        print('%-24s %5d %8d %8d %6.2f%%' % (m, f, w, d, 100.0 * d / max(w, 1)))
    print('%-24s %5d %8d %8d %6.2f%%' % ('all', total[0], total[1], total[2], 100.0 * total[2] / max(total[1], 1)))
    if worst:
        print('\nworst differences (words, file: poppler → ours)')
        for n, name, a, b in sorted(chunks, key=lambda c: -c[0])[:worst]:
            print('%5d %s: %s → %s' % (n, name, a or '∅', b or '∅'))


if __name__ == '__main__':
    main()
