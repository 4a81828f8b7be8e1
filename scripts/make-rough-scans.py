#!/usr/bin/env python3
"""make-rough-scans.py -- scans of the layout matrix's books as flatbeds and phones make them.

    scripts/make-rough-scans.py MATRIX_DIR OUT_DIR [KIND:BOOK ...] [--seed N] [--jobs N]

Each KIND:BOOK rasterises MATRIX_DIR/BOOK.pdf with pdftoppm, roughens its pages with ImageMagick and
joins them with img2pdf into OUT_DIR/scan-KIND-BOOK.pdf, with BOOK's truth copied beside it as
scan-KIND-BOOK-truth.json, so that the matrix's check-import.py scores it:

    python3 MATRIX_DIR/check-import.py build/test/src/kordo OUT_DIR -v

Without KIND:BOOK a default set is made. The kinds:

    tilt    300 dpi grey, each page turned 0.5-1.5 degrees one way or the other
    turn    200 dpi grey, turned 1-1.5 degrees, grain and a slight blur
    spread  200 dpi grey, left and right pages shifted 5 mm apart, a shadow at the gutter
    speck   150 dpi grey, dust specks (some in the margin beside the lines' starts), grain and blur
    yellow  200 dpi yellowed colour at JPEG quality 35, turned 0.7 degrees
    g4      300 dpi 1-bit CCITT G4, turned 0.8 degrees
    phone   200 dpi colour: turned, shifted, shadowed, specks, grain, blur, yellowed, JPEG quality 35
    keystone  the phone's page photographed at a slant: each corner moved 1-4 % of the page (not in the default set)

Run by hand (needs pdftoppm, ImageMagick's convert and img2pdf); the scans are not kept in the repository.
"""
import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile

KINDS = {
    'tilt': dict(dpi=300, turn=(0.5, 1.5)),
    'turn': dict(dpi=200, turn=(1.0, 1.5), grain=True),
    'spread': dict(dpi=200, shift=True, shadow=True),
    'speck': dict(dpi=150, specks=True, grain=True),
    'yellow': dict(dpi=200, turn=(0.7, 0.7), yellow=True),
    'g4': dict(dpi=300, turn=(0.8, 0.8), g4=True),
    'phone': dict(dpi=200, turn=(0.5, 1.2), shift=True, shadow=True, specks=True, grain=True, yellow=True),
    'keystone': dict(dpi=200, keystone=(0.01, 0.04), shift=True, shadow=True, specks=True, grain=True, yellow=True),
}

DEFAULT = [
    'tilt:lo-hdr-chapternum-alone-arabic-l-footnote-toc-bare-a5',
    'turn:cal-hdr-chapternum-newpage-big-c-block-toc-bare-a5',
    'turn:lo-hdr-title-num-zh-short-big-l-list-toc-bare-a5',
    'turn:chr-hdr-titlenum-midpage-arabic-c-indent-toc-leaders-a5',
    'spread:lo-hdr-leftright-num-zh-midpage-vol-arabic-c-block-a5',
    'spread:cal-hdr-titlenum-alone-vol-hui-c-dialogue-a5',
    'spread:lo-hdr-chapter-num-none-newpage-hui-l-list-toc-bare-a5',
    'speck:lo-hdr-footer-num-inhdr-newpage-zhnum-l-block-toc-bare-a5',
    'speck:chr-hdr-leftright-num-n-short-zhnum-c-block-a5',
    'yellow:lo-hdr-chapter-num-nofm-midpage-arabic-c-indent-a5',
    'yellow:cal-hdr-footer-num-dash-midpage-hui-l-table-a5',
    'g4:chrdef-short-vol-zhnum-l-footnote-toc-bare-a5',
    'g4:lo-hdr-titlenum-short-special-c-list-a5',
    'phone:lo-hdr-none-num-n-midpage-special-l-table-toc-leaders-a5',
    'phone:chr-hdr-title-num-none-alone-en-l-poem-toc-bare-a5',
    'phone:lo-hdr-chapter-num-n-newpage-vol-big-l-list-a5',
]


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def size_of(path):
    out = subprocess.run(['identify', '-format', '%w %h', path], check=True, stdout=subprocess.PIPE).stdout
    w, h = out.decode().split()
    return int(w), int(h)


def roughen(page, number, kind, rng, out_base):
    """One page image made rough; returns the file img2pdf takes."""
    k = KINDS[kind]
    dpi = k['dpi']
    mm = dpi / 25.4
    w, h = size_of(page)
    args = ['convert', page]
    if k.get('specks'):
        # Dust: a few dots anywhere, and some in the margin just left of where the lines start.
        draws = []
        for _ in range(rng.randint(6, 14)):
            x, y, r = rng.uniform(0, w), rng.uniform(0, h), rng.uniform(0.6, 1.6) * mm / 4
            draws.append('circle %.1f,%.1f %.1f,%.1f' % (x, y, x + r, y))
        for _ in range(rng.randint(3, 6)):
            x, y, r = rng.uniform(0.08, 0.16) * w, rng.uniform(0.1, 0.9) * h, rng.uniform(0.8, 1.4) * mm / 4
            draws.append('circle %.1f,%.1f %.1f,%.1f' % (x, y, x + r, y))
        args += ['-fill', 'black', '-draw', ' '.join(draws)]
    if k.get('shift'):
        # A book turned page by page lies 5 mm one way on its right pages and the other on its left.
        s = int(round(5 * mm))
        if number % 2:
            args += ['-gravity', 'East', '-chop', '%dx0' % s, '-gravity', 'West', '-background', 'white',
                     '-splice', '%dx0' % s]
        else:
            args += ['-gravity', 'West', '-chop', '%dx0' % s, '-gravity', 'East', '-background', 'white',
                     '-splice', '%dx0' % s]
        args += ['+gravity']
    if k.get('shadow'):
        # The gutter's shadow: dark at the inner edge (left on right pages), fading over 14 mm.
        sw = int(round(14 * mm))
        grad = out_base + '-shadow.png'
        run('convert', '-size', '%dx%d' % (h, sw), 'gradient:gray35-white', '-rotate', '-90' if number % 2 else '90',
            grad)
        args += [grad, '-gravity', 'West' if number % 2 else 'East', '-compose', 'Multiply', '-composite',
                 '+gravity', '-compose', 'Over']
    if 'turn' in k:
        lo, hi = k['turn']
        angle = rng.uniform(lo, hi) * rng.choice((-1, 1))
        args += ['-background', 'white', '-rotate', '%.2f' % angle, '-gravity', 'center', '-extent', '%dx%d' % (w, h),
                 '+gravity', '+repage']
    if 'keystone' in k:
        # A phone held not quite flat: each corner lands 1-4 % of the page off where it stands, either way.
        lo, hi = k['keystone']
        pairs = []
        for x, y in ((0, 0), (w - 1, 0), (w - 1, h - 1), (0, h - 1)):
            dx = rng.uniform(lo, hi) * w * rng.choice((-1, 1))
            dy = rng.uniform(lo, hi) * h * rng.choice((-1, 1))
            pairs.append('%d,%d %.1f,%.1f' % (x, y, x + dx, y + dy))
        args += ['-background', 'white', '-virtual-pixel', 'background', '-distort', 'Perspective', ' '.join(pairs),
                 '+repage']
    if k.get('grain'):
        args += ['-attenuate', '0.3', '+noise', 'Gaussian', '-blur', '0x0.6']
    if k.get('g4'):
        out = out_base + '.tif'
        run(*args, '-monochrome', '-compress', 'Group4', out)
        return out
    if k.get('yellow'):
        args += ['-colorspace', 'sRGB', '-type', 'TrueColor', '+level-colors', '#3b2e1e,#efe0b4']
    else:
        args += ['-colorspace', 'Gray']
    out = out_base + '.jpg'
    run(*args, '-quality', '35' if k.get('yellow') else '45', out)
    return out


def make(matrix, out_dir, spec, seed):
    kind, book = spec.split(':', 1)
    if kind not in KINDS:
        raise SystemExit('unknown kind %r (one of %s)' % (kind, ', '.join(KINDS)))
    src = os.path.join(matrix, book + '.pdf')
    truth = os.path.join(matrix, book + '-truth.json')
    name = 'scan-%s-%s' % (kind, book)
    rng = random.Random('%d:%s' % (seed, name))
    with tempfile.TemporaryDirectory(prefix='rough-scan-') as work:
        gray = [] if KINDS[kind].get('yellow') else ['-gray']
        run('pdftoppm', '-r', str(KINDS[kind]['dpi']), *gray, '-png', src, os.path.join(work, 'p'))
        pages = sorted(f for f in os.listdir(work) if f.startswith('p') and f.endswith('.png'))
        made = [roughen(os.path.join(work, p), n + 1, kind, rng, os.path.join(work, 'r%04d' % (n + 1)))
                for n, p in enumerate(pages)]
        dpi = str(KINDS[kind]['dpi'])
        run('img2pdf', '--imgsize', '%sdpix%sdpi' % (dpi, dpi), '-o', os.path.join(out_dir, name + '.pdf'), *made)
    shutil.copyfile(truth, os.path.join(out_dir, name + '-truth.json'))
    return name


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('matrix')
    ap.add_argument('out')
    ap.add_argument('specs', nargs='*', metavar='KIND:BOOK')
    ap.add_argument('--seed', type=int, default=67)
    ap.add_argument('--jobs', type=int, default=3)
    args = ap.parse_intermixed_args()
    for tool in ('pdftoppm', 'convert', 'identify', 'img2pdf'):
        if not shutil.which(tool):
            sys.exit('%s is needed' % tool)
    os.makedirs(args.out, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for name in pool.map(lambda s: make(args.matrix, args.out, s, args.seed), args.specs or DEFAULT):
            print(name, flush=True)


if __name__ == '__main__':
    main()
