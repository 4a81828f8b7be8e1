// Error notes: each stays until the user closes it. They stack in the
// window's lower right corner, newest nearest the corner; only the newest few
// show, and a count stands for the rest until those are closed.

export interface ErrorNote {
  id: number;
  title: string;
  text: string;
  detail: string;
  /** How many times the same failure came, while this note stayed open. */
  times: number;
}

export const MAX_SHOWN_NOTES = 3;

/**
 * The list after a failure comes in: the same failure again (same title, text
 * and detail) adds to its open note's count and makes it the newest, instead
 * of a second note.
 */
export function addNote(notes: readonly ErrorNote[], note: Omit<ErrorNote, 'times'>): ErrorNote[] {
  const same = notes.find((n) => n.title === note.title && n.text === note.text && n.detail === note.detail);
  if (!same) return [...notes, { ...note, times: 1 }];
  return [...notes.filter((n) => n !== same), { ...same, times: same.times + 1 }];
}

/** The notes shown (oldest first, the newest last) and how many wait behind them. */
export function stackNotes<T>(notes: readonly T[], max = MAX_SHOWN_NOTES): { shown: T[]; more: number } {
  const shown = max > 0 ? notes.slice(-max) : [];
  return { shown, more: notes.length - shown.length };
}
