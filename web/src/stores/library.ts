// The books of the library and their cover pictures.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import { listBooks, readAsset, type Book } from '../api';

export const useLibraryStore = defineStore('library', () => {
  const books = ref<Book[]>([]);
  const loading = ref(false);
  const error = ref('');
  const images = new Map<string, Promise<string | null>>();

  async function load() {
    loading.value = true;
    try {
      books.value = await listBooks();
      error.value = '';
    } catch (e) {
      error.value = messageOf(e);
    } finally {
      loading.value = false;
    }
  }

  function replace(book: Book) {
    const k = books.value.findIndex((b) => b.id === book.id);
    if (k >= 0) books.value[k] = book;
    else books.value.unshift(book);
  }

  function remove(bookId: string) {
    books.value = books.value.filter((b) => b.id !== bookId);
  }

  /** A blob: address for one of a book's pictures, read once per asset. */
  function imageUrl(bookId: string, assetId: string | null | undefined): Promise<string | null> {
    if (!assetId) return Promise.resolve(null);
    const key = `${bookId}/${assetId}`;
    let p = images.get(key);
    if (!p) {
      p = readAsset(bookId, assetId)
        .then((content) => (content ? blobUrl(content[0], content[1]) : null))
        .catch(() => null);
      images.set(key, p);
    }
    return p;
  }

  return { books, loading, error, load, replace, remove, imageUrl };
});

export function blobUrl(mime: string, bytes: number[]): string {
  return URL.createObjectURL(new Blob([new Uint8Array(bytes)], { type: mime }));
}

function messageOf(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}
