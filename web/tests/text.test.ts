import { describe, expect, it } from 'vitest';
import { clampTitle, fileNameFromTitle, shortTitle, titleCutNote, titleProblem } from '../src/lib/text';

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

  it.each([
    ['书'.repeat(200), '书'.repeat(200), 0],
    ['书'.repeat(201), '书'.repeat(200), 1], // the 201st character pasted
    [`${'a'.repeat(199)}𠀀𠀁𠀂`, `${'a'.repeat(199)}𠀀`, 2], // never half a character
    ['', '', 0],
  ])('holds a title field to 200 characters and counts what it cut (%#)', (typed, kept, cut) => {
    expect(clampTitle(typed)).toEqual({ value: kept, cut });
  });

  it('says what was cut', () => {
    expect(titleCutNote(5)).toBe('书名最多 200 个字，超出的 5 个字没有填入。');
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
