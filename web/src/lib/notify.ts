import { ref } from 'vue';
import { errorWords } from './errors';
import { addNote, type ErrorNote } from './notes';

/** The open error notes, oldest first; ErrorNotes.vue shows them. */
export const errorNotes = ref<ErrorNote[]>([]);
let nextNoteId = 1;

/**
 * Shows a failure until the user closes it: a plain sentence, with the
 * technical part (a library's code, the system's text) behind "详情".
 */
export function showError(error: unknown, title = '操作失败') {
  const { text, detail } = errorWords(error);
  errorNotes.value = addNote(errorNotes.value, { id: nextNoteId++, title, text, detail });
}

export function closeNote(id: number) {
  errorNotes.value = errorNotes.value.filter((n) => n.id !== id);
}

export function closeAllNotes() {
  errorNotes.value = [];
}
