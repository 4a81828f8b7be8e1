// Settings the front end keeps, in the program's settings store under "ui.*".
import { defineStore } from 'pinia';
import { reactive } from 'vue';
import { getSettings, setSetting, type SnapshotInfo } from '../api';
import { listen } from '../shell/event';
import { inShell } from '../shell/core';

export interface Prefs {
  libraryView: 'grid' | 'list';
  librarySort: 'updated' | 'title' | 'author' | 'words';
  editorFontSize: number;
  confirmBeforeLeave: boolean;
}

const DEFAULTS: Prefs = { libraryView: 'grid', librarySort: 'updated', editorFontSize: 16, confirmBeforeLeave: true };
const SNAPSHOT_KEY = (bookId: string) => `ui.snapshots.${bookId}`;
const MAX_SNAPSHOTS = 5; // the program keeps the newest five of a book
/** An edit that took its own restore point says so once the point is kept. */
export const SNAPSHOT_KEPT = 'book://snapshot';

export const usePrefsStore = defineStore('prefs', () => {
  const prefs = reactive<Prefs>({ ...DEFAULTS });
  const snapshots = reactive<Record<string, SnapshotInfo[]>>({});
  let loaded = false;

  async function load() {
    if (loaded) return;
    try {
      const all = await getSettings();
      for (const key of Object.keys(DEFAULTS) as (keyof Prefs)[]) {
        const v = all[`ui.${key}`];
        if (v !== undefined && typeof v === typeof DEFAULTS[key]) (prefs as Record<string, unknown>)[key] = v;
      }
      for (const [key, value] of Object.entries(all)) {
        if (key.startsWith('ui.snapshots.') && Array.isArray(value)) {
          snapshots[key.slice('ui.snapshots.'.length)] = value as SnapshotInfo[];
        }
      }
      loaded = true;
    } catch {
      // Defaults stay; the settings page shows the failure when opened.
    }
  }

  async function set<K extends keyof Prefs>(key: K, value: Prefs[K]) {
    prefs[key] = value;
    await setSetting(`ui.${key}`, value);
  }

  /** The snapshots of a book, newest first (the program has no list of its own). */
  function snapshotsOf(bookId: string): SnapshotInfo[] {
    return snapshots[bookId] ?? [];
  }

  async function rememberSnapshot(info: SnapshotInfo) {
    const list = [info, ...snapshotsOf(info.bookId).filter((s) => s.id !== info.id)].slice(0, MAX_SNAPSHOTS);
    snapshots[info.bookId] = list;
    await setSetting(SNAPSHOT_KEY(info.bookId), list);
  }

  async function forgetSnapshot(bookId: string, snapshotId: string) {
    const list = snapshotsOf(bookId).filter((s) => s.id !== snapshotId);
    snapshots[bookId] = list;
    await setSetting(SNAPSHOT_KEY(bookId), list);
  }

  /** Remembers every restore point an edit keeps (the edits take them themselves). */
  async function followSnapshots() {
    if (!inShell()) return;
    await listen<SnapshotInfo>(SNAPSHOT_KEPT, (e) => void rememberSnapshot(e.payload));
  }

  return { prefs, load, set, snapshotsOf, rememberSnapshot, forgetSnapshot, followSnapshots };
});
