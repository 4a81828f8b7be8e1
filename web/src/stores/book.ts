// The open book: its record, its chapters in order and the selection.
import { defineStore } from 'pinia';
import { computed, ref, shallowRef } from 'vue';
import {
  applyChapterTree, getBook, listChapters, restoreBookSnapshot,
  type Book, type ChapterSummary,
} from '../api';
import { moveBlock, shiftLevel, treeNodes } from '../lib/tree';

export const useBookStore = defineStore('book', () => {
  const book = ref<Book | null>(null);
  // Thousands of rows: replaced whole, never deeply watched.
  const chapters = shallowRef<ChapterSummary[]>([]);
  const selected = ref(new Set<string>());
  const current = ref<string | null>(null);
  const loading = ref(false);

  const bookId = computed(() => book.value?.id ?? null);

  async function open(id: string) {
    if (book.value?.id === id && chapters.value.length) return;
    loading.value = true;
    try {
      const [b, list] = await Promise.all([getBook(id), listChapters(id)]);
      if (!b) throw { code: 'not_found', message: '书籍不存在' };
      book.value = b;
      setChapters(list);
      selected.value = new Set();
      current.value = list[0]?.id ?? null;
    } finally {
      loading.value = false;
    }
  }

  async function reload() {
    if (!book.value) return;
    const [b, list] = await Promise.all([getBook(book.value.id), listChapters(book.value.id)]);
    if (b) book.value = b;
    setChapters(list);
  }

  function setChapters(list: ChapterSummary[]) {
    chapters.value = [...list].sort((a, b) => a.sortNo - b.sortNo);
    const ids = new Set(chapters.value.map((c) => c.id));
    selected.value = new Set([...selected.value].filter((id) => ids.has(id)));
    if (current.value && !ids.has(current.value)) current.value = chapters.value[0]?.id ?? null;
  }

  function close() {
    book.value = null;
    chapters.value = [];
    selected.value = new Set();
    current.value = null;
  }

  /** Writes a new order and levels; the list shown is the program's answer. */
  async function applyOrder(next: ChapterSummary[]) {
    if (!book.value) return;
    const before = chapters.value;
    chapters.value = next; // shown at once, replaced by the answer
    performance.mark('kordo:apply-order');
    try {
      setChapters(await applyChapterTree(book.value.id, treeNodes(next)));
      performance.measure('kordo:order-applied', 'kordo:apply-order');
    } catch (e) {
      chapters.value = before;
      throw e;
    }
  }

  const move = (fromId: string, beforeId: string | null) => applyOrder(moveBlock(chapters.value, fromId, beforeId));
  const shift = (id: string, delta: 1 | -1) => applyOrder(shiftLevel(chapters.value, id, delta));

  async function restore(snapshotId: string) {
    setChapters(await restoreBookSnapshot(snapshotId));
    await reload();
  }

  return {
    book, chapters, selected, current, loading, bookId,
    open, reload, setChapters, close, applyOrder, move, shift, restore,
  };
});
