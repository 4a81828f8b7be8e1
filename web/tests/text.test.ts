import { describe, expect, it } from 'vitest';
import { fileNameFromTitle, shortTitle, titleProblem } from '../src/lib/text';

describe('titles in headings and file names', () => {
  it.each([
    ['  ', '书名不能为空'],
    ['书'.repeat(200), null],
    [` ${'书'.repeat(200)} `, null], // measured after trimming, as the program does
    ['书'.repeat(201), '书名太长：最多 200 个字'],
    ['𠀀'.repeat(200), null], // characters, not UTF-16 units
  ])('bounds a book title (%#)', (title, problem) => {
    expect(titleProblem(title)).toBe(problem);
  });

  it('cuts long titles', () => {
    expect(shortTitle('短标题')).toBe('短标题');
    expect(shortTitle('长'.repeat(5000))).toBe(`${'长'.repeat(60)}…`);
    const name = fileNameFromTitle('书'.repeat(5000), 'epub');
    expect(new TextEncoder().encode(name).length).toBeLessThanOrEqual(185);
    expect(name.endsWith('书.epub')).toBe(true);
  });
  it('makes safe file names', () => {
    expect(fileNameFromTitle('a/b:c*?', 'txt')).toBe('a_b_c__.txt');
    expect(fileNameFromTitle('  ', 'mobi')).toBe('未命名.mobi');
    expect(fileNameFromTitle('..hidden', 'epub')).toBe('hidden.epub');
  });
});
