// A line picked for a manual split: the title it starts with, and what the
// program does with the line itself. The line leaves the text only when it is
// kept as is or when the title holds all of it (white space aside); a title
// typed or cut short leaves the whole line at the top of the new chapter.
import type { ManualCutPoint } from '../../api';

/** How many characters of a picked line make its first title. */
export const CUT_TITLE_CHARS = 60;

/** The first title of a picked line: the line, cut to its first characters. */
export function cutTitle(line: string): string {
  return Array.from(line.trim()).slice(0, CUT_TITLE_CHARS).join('');
}

export type CutRole = 'kept' | 'title' | 'body';

const shown = (s: string) => s.replace(/\s+/gu, '');

/** What becomes of the picked line, as the program cuts. */
export function cutRole(line: string, point: Pick<ManualCutPoint, 'title' | 'keepHeading'>): CutRole {
  if (point.keepHeading) return 'kept';
  const typed = point.title.trim();
  return !typed || shown(typed) === shown(line) ? 'title' : 'body';
}

export function cutRoleNote(role: CutRole): string {
  switch (role) {
    case 'kept':
      return '此行保留为新章节正文的第一行';
    case 'title':
      return '此行作为新章节的标题，不再留在正文中';
    case 'body':
      return '标题与此行不同：整行保留为新章节正文的第一行，不会丢失';
  }
}
