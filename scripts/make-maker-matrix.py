#!/usr/bin/python3
"""make-maker-matrix.py -- PDF books written by typesetters and converters other than the layout
matrix's three (WeasyPrint, wkhtmltopdf, AbiWord, groff, pdfLaTeX, XeLaTeX with ctex, and books
re-distilled by Ghostscript), each with its truth in the layout matrix's format.

    make-maker-matrix.py MATRIX_DIR OUT_DIR [--seed N] [--only PREFIX]...

MATRIX_DIR is the layout matrix's folder (its make-matrix.py gives the text, the book model and the
truth files); every book here is scored by its check-import.py. Makers are installed by hand, never in
CI: weasyprint, wkhtmltopdf, abiword, groff, ghostscript, texlive-xetex, texlive-latex-recommended,
texlive-lang-chinese, and the matrix's own sources (fortunes-zh, manpages-zh, fonts-noto-cjk,
fonts-noto-core, fonts-wqy-microhei, fonts-arphic-uming, poppler-utils).
"""
import argparse
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile


def load_matrix(matrix_dir):
    spec = importlib.util.spec_from_file_location('make_matrix', os.path.join(matrix_dir, 'make-matrix.py'))
    mm = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mm)
    return mm


# ---------------------------------------------------------------- the plan

# (maker, axes): each a plain combination a maker of that kind is used for. "maker" is the matrix's
# maker whose truth conventions the book follows: "chr" for HTML (notes close the chapter), "lo" for
# typesetters that print notes at the page's foot.
def plan():
    P = []

    def add(xmaker, **a):
        base = dict(hdr='none', num='none', chap='newpage', levels=1, heads='zhnum', align='center',
                    body='indent', toc='none', lang='zh', cols=1, paper='a5')
        base.update(a)
        P.append((xmaker, base))

    # WeasyPrint: CSS margin boxes, named pages, list labels drawn after the text
    add('weasy', hdr='title', num='n', body='list', heads='arabic')
    add('weasy', hdr='chapter', num='zh', body='footnote', align='left')
    add('weasy', hdr='leftright', num='dash', body='poem', paper='a4')
    add('weasy', hdr='title-num', num='inhdr', body='indent', lang='en', heads='en', chap='midpage')
    add('weasy', hdr='chapter-num', num='inhdr', body='table', lang='en', heads='en', levels=2)
    add('weasy', hdr='footer', num='nofm', body='dialogue', heads='hui', toc='leaders')
    add('weasy', hdr='part', num='n', body='block', levels=2, heads='special', toc='bare')
    # wkhtmltopdf (Debian's has no header or footer): words drawn one at a time
    add('wk', body='indent', lang='en', heads='en', paper='a4')
    add('wk', body='list', lang='en', heads='en', align='left')
    add('wk', body='block', heads='zhnum')
    add('wk', body='table', heads='arabic', align='left', levels=2)
    # AbiWord: ragged right, no indent, no gap; CJK presentation forms in its maps
    add('abi', body='block', heads='zhnum')
    add('abi', body='block', lang='en', heads='en')
    add('abi', body='poem', heads='arabic', align='left')
    add('abi', body='list', lang='en', heads='en', chap='midpage')
    # groff -ms (English)
    add('groff', hdr='title', num='dash', body='indent', lang='en', heads='en')
    add('groff', hdr='chapter', num='n', body='list', lang='en', heads='en', chap='midpage')
    add('groff', hdr='none', num='n', body='block', lang='en', heads='en', levels=2)
    add('groff', hdr='title', num='n', body='table', lang='en', heads='en')
    # pdfLaTeX (English, book class) and XeLaTeX (ctexbook)
    add('latex', hdr='chapter', num='n', body='indent', lang='en', heads='en')
    add('latex', hdr='chapter', num='n', body='footnote', lang='en', heads='en', paper='a4')
    add('latex', hdr='chapter', num='n', body='list', lang='en', heads='en', levels=2)
    add('xelatex', hdr='chapter', num='n', body='indent', heads='zhnum')
    add('xelatex', hdr='chapter', num='n', body='footnote', heads='zhnum', paper='a4')
    add('xelatex', hdr='chapter', num='n', body='poem', heads='arabic', levels=2)
    add('xelatex', hdr='chapter', num='n', body='list', heads='zhnum', chap='midpage')
    # Ghostscript re-distilling books of other makers
    add('gs-weasy', hdr='chapter', num='n', body='indent', lang='en', heads='en')
    add('gs-latex', hdr='chapter', num='n', body='indent', lang='en', heads='en')
    add('gs-groff', hdr='title', num='n', body='block', lang='en', heads='en')
    return P


TRUTH_MAKER = {'weasy': 'chr', 'wk': 'chr', 'abi': 'chr', 'groff': 'lo', 'latex': 'lo', 'xelatex': 'lo',
               'gs-weasy': 'chr', 'gs-latex': 'lo', 'gs-groff': 'lo'}
DESC = {'weasy': 'WeasyPrint from HTML with CSS margin boxes',
        'wk': 'wkhtmltopdf from HTML (no header or footer)',
        'abi': 'AbiWord --to=pdf from HTML',
        'groff': 'groff -ms -Tpdf (gropdf)',
        'latex': 'pdfLaTeX, book class, running heads',
        'xelatex': 'XeLaTeX, ctexbook, running heads',
        'gs-weasy': 'WeasyPrint, re-distilled by Ghostscript pdfwrite',
        'gs-latex': 'pdfLaTeX, re-distilled by Ghostscript pdfwrite',
        'gs-groff': 'groff -ms, re-distilled by Ghostscript pdfwrite'}


# ---------------------------------------------------------------- renderers

def run(args, cwd=None, timeout=600):
    r = subprocess.run(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError('%s failed (%d): %s' % (args[0], r.returncode,
                                                   (r.stdout + r.stderr).decode(errors='replace')[-1500:]))
    return r


def html_doc(mm, a, book, toc_lines, css, named_map=None):
    return ('<!DOCTYPE html><html lang="%s"><head><meta charset="utf-8"><title>%s</title><style>%s</style>'
            '</head><body>\n%s\n</body></html>') % ('zh-CN' if a['lang'] == 'zh' else 'en', mm.esc(book['title']),
                                                   css, mm.html_body(a, book, toc_lines, named_map or {}))


def render_weasy(mm, a, book, toc_lines, work, name, ligatures=True):
    """The matrix's Chromium page (margin boxes, named pages) printed by WeasyPrint. Ghostscript's copy of
    WeasyPrint's subset fonts maps their ligature glyphs to nonsense (poppler reads 「昀椀」 for fi too), so a
    book to be re-distilled is set without them."""
    calls = []
    real_run = mm.run
    mm.run = lambda args, env=None: calls.append(args)
    try:
        mm.original_render_chromium(a, book, toc_lines, work, name, 0)
    finally:
        mm.run = real_run
    src = os.path.join(work, name + '.html')
    if not ligatures:
        html = open(src, encoding='utf-8').read()
        html = html.replace('</head>', '<style>*{font-variant-ligatures:none}</style></head>', 1)
        open(src, 'w', encoding='utf-8').write(html)
    out = os.path.join(work, name + '.pdf')
    run(['weasyprint', src, out])
    return out


def render_wk(mm, a, book, toc_lines, work, name):
    w, h = mm.PAPER[a['paper']]
    src = os.path.join(work, name + '.html')
    open(src, 'w', encoding='utf-8').write(html_doc(mm, a, book, toc_lines, mm.base_css(a)))
    out = os.path.join(work, name + '.pdf')
    run(['wkhtmltopdf', '-q', '--page-width', '%smm' % w, '--page-height', '%smm' % h, '-T', '18mm', '-B', '18mm',
         '-L', '16mm', '-R', '16mm', src, out])
    return out


def rtf_esc(s):
    out = []
    for ch in s:
        o = ord(ch)
        if ch in '\\{}':
            out.append('\\' + ch)
        elif o < 128:
            out.append(ch)
        else:
            units = [o] if o < 0x10000 else [0xD800 + ((o - 0x10000) >> 10), 0xDC00 + ((o - 0x10000) & 0x3FF)]
            out += ['\\u%d?' % (u if u < 32768 else u - 65536) for u in units]
    return ''.join(out)


def render_abi(mm, a, book, toc_lines, work, name):
    """RTF (AbiWord's HTML reader ignores fonts) set ragged right, no indent, no gap."""
    w, h = mm.PAPER[a['paper']]
    font = 'WenQuanYi Micro Hei' if a['lang'] == 'zh' else 'Noto Serif'
    x = ['{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 %s;}}\\paperw%d\\paperh%d\\margl907\\margr907\\margt1020\\margb1020'
         '\\f0\\fs21' % (font, w * 56.7, h * 56.7)]
    align = '\\qc' if a['align'] == 'center' else '\\ql'
    first = True
    for e, is_part in mm.entries(book):
        if not first and a['chap'] != 'midpage':
            x.append('\\page')
        first = False
        x.append('{\\pard%s\\sb240\\sa240\\fs%d %s\\par}' % (align, 34 if is_part else 30, rtf_esc(e['title'])))
        notes = []
        for b in e['blocks']:
            k = b[0]
            if k in ('p', 'verse', 'verse-title'):
                x.append('{\\pard\\ql %s\\par}' % rtf_esc(b[1]))
            elif k == 'pnote':
                x.append('{\\pard\\ql %s{\\super %d}\\par}' % (rtf_esc(b[1]), b[2]))
                notes.append(b)
            elif k == 'list':
                for i, it in enumerate(b[1]):
                    x.append('{\\pard\\ql %s\\par}' % rtf_esc('%d. %s' % (i + 1, it)))
        for b in notes:
            x.append('{\\pard\\ql\\fs17 %s\\par}' % rtf_esc('[%d] %s' % (b[2], b[3])))
    x.append('}')
    src = os.path.join(work, name + '.rtf')
    open(src, 'w', encoding='ascii').write('\n'.join(x))
    out = os.path.join(work, name + '.pdf')
    run(['abiword', '--to=pdf', '--to-name=' + out, src], cwd=work)
    return out


def troff_esc(s):
    # the truth's quotes are the typewriter ones: ask troff for those glyphs, not its curly quotes
    s = s.replace('\\', '\\e').replace("'", '\\(aq').replace('`', '\\(ga').replace('"', '\\(dq')
    s = re.sub(r"^([.'])", r'\\&\1', s)
    return s


def render_groff(mm, a, book, toc_lines, work, name):
    w, h = mm.PAPER[a['paper']]
    num = {'n': '%', 'dash': '- % -', 'none': ''}.get(a['num'], '%')
    x = ['.nr PO 16m', '.nr LL %.1fc' % ((w - 32) / 10), '.nr PS 10.5', '.nr VS 15', '.nr HM 18m', '.nr FM 18m',
         '.pl %.1fc' % (h / 10), '.ds CH', '.ds CF %s' % num if num else '.ds CF', '.nr PD %s' % (
             '0.5v' if a['body'] == 'block' else '0')]
    if a['hdr'] == 'title':
        x.append('.ds LH %s' % troff_esc(book['title']))
    for e, is_part in mm.entries(book):
        if a['hdr'] == 'chapter':
            x.append('.ds RH %s' % troff_esc(e['title']))
        if a['chap'] != 'midpage' or is_part:
            x.append('.bp')
        x.append('.SH %d' % (1 if is_part else 2))
        x.append('\\s+4%s\\s0' % troff_esc(e['title']))
        para = '.LP' if a['body'] == 'block' else '.PP'
        for b in e['blocks']:
            k = b[0]
            if k in ('p', 'verse-title'):
                x += [para, troff_esc(b[1])]
            elif k == 'verse':
                x += ['.LP', troff_esc(b[1])]
            elif k == 'pnote':
                x += [para, troff_esc(b[1]) + '\\**', '.FS', troff_esc(b[3]), '.FE']
            elif k == 'list':
                for i, it in enumerate(b[1]):
                    x += ['.IP "%d." 4n' % (i + 1), troff_esc(it)]
            elif k == 'table':
                x += ['.TS', 'box;', ' '.join(['l'] * len(b[1][0])) + '.']
                for r in b[1]:
                    x.append('\t'.join(troff_esc(c) for c in r))
                x.append('.TE')
    src = os.path.join(work, name + '.ms')
    open(src, 'w', encoding='utf-8').write('\n'.join(x) + '\n')
    out = os.path.join(work, name + '.pdf')
    r = run(['groff', '-k', '-t', '-ms', '-Tpdf', '-P-p%.0fm,%.0fm' % (h, w), src])
    open(out, 'wb').write(r.stdout)
    return out


TEX_ESC = {'\\': r'\textbackslash{}', '{': r'\{', '}': r'\}', '$': r'\$', '&': r'\&', '#': r'\#', '^': r'\^{}',
           '_': r'\_', '%': r'\%', '~': r'\textasciitilde{}', '<': r'\textless{}', '>': r'\textgreater{}',
           # TeX turns typewriter quotes and dashes into typographic ones; the truth keeps them as written
           "'": r'\textquotesingle{}', '`': r'\textasciigrave{}', '"': r'\textquotedbl{}', '-': r'-{}'}


def tex_esc(s):
    return ''.join(TEX_ESC.get(c, c) for c in s)


def render_tex(mm, a, book, toc_lines, work, name, xe):
    w, h = mm.PAPER[a['paper']]
    zh = a['lang'] == 'zh'
    x = []
    if xe:
        # Noto CJK covers every character of the matrix's text (Fandol, ctex's default, lacks rarer ones
        # such as 摵 and 曈, and the truth would hold what the book cannot show).
        x.append(r'\documentclass[10pt,fontset=none]{ctexbook}')
        # The simplified-Chinese faces of the collections (the first face is the Japanese one).
        noto = r'Path=/usr/share/fonts/opentype/noto/,FontIndex=2'
        x.append(r'\setCJKmainfont{NotoSerifCJK-Regular.ttc}[%s,BoldFont=NotoSerifCJK-Bold.ttc]' % noto)
        x.append(r'\setCJKsansfont{NotoSansCJK-Regular.ttc}[%s,BoldFont=NotoSansCJK-Bold.ttc]' % noto)
        x.append(r'\setCJKmonofont{NotoSansCJK-Regular.ttc}[%s]' % noto)
        if a['heads'] == 'arabic':
            x.append(r'\ctexset{chapter/number=\arabic{chapter}}')
    else:
        x += [r'\documentclass[10pt]{book}', r'\usepackage[T1]{fontenc}', r'\usepackage[utf8]{inputenc}', r'\usepackage{lmodern}']
    x.append(r'\usepackage[paperwidth=%smm,paperheight=%smm,margin=17mm]{geometry}' % (w, h))
    if a['body'] == 'block':
        x.append(r'\setlength{\parindent}{0pt}\setlength{\parskip}{0.5\baselineskip}')
    x.append(r'\counterwithout{footnote}{chapter}')  # notes numbered through the book, as the truth counts them
    x += [r'\begin{document}']
    for e, is_part in mm.entries(book):
        t = e['title']
        if is_part:
            x.append(r'\part*{%s}' % tex_esc(t))
        else:
            m = re.match(r'^(?:Chapter \d+|第\S+章)\s*(.*)$', t)
            x.append(r'\chapter{%s}' % tex_esc(m.group(1) if m else t))
        for b in e['blocks']:
            k = b[0]
            if k in ('p', 'verse-title'):
                x += [tex_esc(b[1]), '']
            elif k == 'verse':
                x += [r'\noindent ' + tex_esc(b[1]), '']
            elif k == 'pnote':
                x += [tex_esc(b[1]) + r'\footnote{%s}' % tex_esc(b[3]), '']
            elif k == 'list':
                x += [r'\begin{enumerate}'] + [r'\item ' + tex_esc(it) for it in b[1]] + [r'\end{enumerate}']
            elif k == 'table':
                x += [r'\begin{tabular}{%s}' % ('|l' * len(b[1][0]) + '|'), r'\hline']
                x += [' & '.join(tex_esc(c) for c in r) + r' \\ \hline' for r in b[1]]
                x += [r'\end{tabular}', '']
    x.append(r'\end{document}')
    src = os.path.join(work, name + '.tex')
    open(src, 'w', encoding='utf-8').write('\n'.join(x) + '\n')
    for _ in range(2):
        run(['xelatex' if xe else 'pdflatex', '-interaction=nonstopmode', '-halt-on-error', name + '.tex'], cwd=work)
    return os.path.join(work, name + '.pdf')


def redistill(pdf, work, name):
    out = os.path.join(work, name + '-gs.pdf')
    run(['gs', '-q', '-dNOPAUSE', '-dBATCH', '-dSAFER', '-sDEVICE=pdfwrite', '-o', out, pdf])
    return out


def renderer(mm, xmaker):
    def render(a, book, toc_lines, work, name, *rest):
        base = xmaker[3:] if xmaker.startswith('gs-') else xmaker
        if base == 'weasy':
            pdf = render_weasy(mm, a, book, toc_lines, work, name, ligatures=base == xmaker)
        elif base == 'wk':
            pdf = render_wk(mm, a, book, toc_lines, work, name)
        elif base == 'abi':
            pdf = render_abi(mm, a, book, toc_lines, work, name)
        elif base == 'groff':
            pdf = render_groff(mm, a, book, toc_lines, work, name)
        else:
            pdf = render_tex(mm, a, book, toc_lines, work, name, xe=(base == 'xelatex'))
        return redistill(pdf, work, name) if xmaker.startswith('gs-') else pdf
    return render


def latex_marks(mm, a, book):
    """What the book class and ctexbook print in their running heads."""
    out, n = [], 0
    for e, is_part in mm.entries(book):
        if is_part:
            continue
        n += 1
        m = re.match(r'^(?:Chapter \d+|第\S+章)\s*(.*)$', e['title'])
        rest = m.group(1) if m else e['title']
        if a['lang'] == 'en':
            out.append(('CHAPTER %d. %s' % (n, rest)).upper().strip())
        else:
            out.append(e['title'])
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('matrix')
    ap.add_argument('out')
    ap.add_argument('--seed', type=int, default=64)
    ap.add_argument('--only', action='append', default=[])
    args = ap.parse_args()
    mm = load_matrix(args.matrix)
    mm.original_render_chromium = mm.render_chromium
    src = mm.Source()
    out_dir = os.path.abspath(args.out)
    os.makedirs(out_dir, exist_ok=True)
    work_root = tempfile.mkdtemp(prefix='maker-matrix-')
    taken, failures = set(), []
    for i, (xmaker, axes) in enumerate(plan()):
        a = dict(axes, maker=TRUTH_MAKER[xmaker])
        a = mm.fix_axes(a)
        if xmaker in ('latex', 'xelatex', 'gs-latex'):
            a['toc'] = 'none'
        a['scan'] = False
        a['seed'] = args.seed * 1000 + i
        a['font'] = 'Noto Serif CJK SC'
        name = mm.axes_name(a, set()).split('-', 1)[1]
        name = xmaker + '-' + name
        base, k = name, 2
        while name in taken:
            name, k = '%s-%d' % (base, k), k + 1
        taken.add(name)
        if args.only and not any(name.startswith(o) for o in args.only):
            continue
        # the matrix's build() renders through render_lo / render_chromium: ours stand in for them
        r = renderer(mm, xmaker)
        mm.render_lo, mm.render_chromium = r, r
        try:
            mm.build(name, a, src, out_dir, work_root, 0)
        except Exception as e:  # a maker that fails on one book leaves the others
            failures.append(name)
            print('FAILED %s: %s' % (name, e), file=sys.stderr)
            continue
        tpath = os.path.join(out_dir, name + '-truth.json')
        truth = json.load(open(tpath, encoding='utf-8'))
        truth['maker'] = DESC[xmaker]
        truth['axes']['maker'] = xmaker
        if xmaker in ('latex', 'xelatex', 'gs-latex'):
            book = mm.make_book(a, src)
            truth['running'] = [r for r in truth['running'] if r] + latex_marks(mm, a, book)
        json.dump(truth, open(tpath, 'w', encoding='utf-8'), ensure_ascii=False, indent=1)
    shutil.rmtree(work_root, ignore_errors=True)
    print('%d failed' % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == '__main__':
    main()
