import { describe, expect, it } from 'vitest';
import { cutRole, cutTitle, CUT_TITLE_CHARS } from '../src/pages/split/cutLine';

const LONG = '第二节 他抬头望着远处的灯火，低声说起了那一年发生在渡口边上的许多旧事，说到后来连自己也记不清楚了，只记得那天夜里下着很大的雨。';

describe('a line picked for a manual split', () => {
  it('starts with its first characters as the title, whole characters only', () => {
    expect(cutTitle('　　第一节 渡口  ')).toBe('第一节 渡口');
    expect(Array.from(cutTitle(LONG))).toHaveLength(CUT_TITLE_CHARS);
    expect(LONG.startsWith(cutTitle(LONG))).toBe(true);
    // A character outside the basic plane is never cut in half.
    expect(cutTitle('𠀀'.repeat(70))).toBe('𠀀'.repeat(CUT_TITLE_CHARS));
  });

  it.each([
    ['a short line, its own title', '　　第一节 渡口', '第一节 渡口', false, 'title'],
    ['a blank title: the line is the title', '第一节 渡口', '  ', false, 'title'],
    ['the same title with other spacing', '第一节 渡口', '第一节渡口', false, 'title'],
    ['a long line with its first characters as title', LONG, cutTitle(LONG), false, 'body'],
    ['a title of another text', '第一节 渡口', '渡口', false, 'body'],
    ['a line kept', LONG, cutTitle(LONG), true, 'kept'],
    ['a short line kept', '第一节 渡口', '第一节 渡口', true, 'kept'],
  ] as const)('%s', (_what, line, title, keepHeading, role) => {
    expect(cutRole(line, { title, keepHeading })).toBe(role);
  });
});
