import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';

const api = vi.hoisted(() => ({ cancelTask: vi.fn(async () => true) }));
vi.mock('../src/api', () => api);
vi.mock('../src/shell/event', () => ({ listen: vi.fn(), TASK_DONE: 'task://done', TASK_PROGRESS: 'task://progress' }));
vi.mock('../src/shell/core', () => ({ inShell: () => false }));

import { isCancelled, newTaskId, useTasksStore } from '../src/stores/tasks';

describe('tasks store', () => {
  beforeEach(() => {
    setActivePinia(createPinia());
    vi.clearAllMocks();
  });

  it('makes task ids the program takes: lowercase version-4 UUIDs', () => {
    const ids = new Set(Array.from({ length: 50 }, newTaskId));
    expect(ids.size).toBe(50);
    for (const id of ids) expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it('lists each running task under the id its call was given, and cancels it by that id', async () => {
    const tasks = useTasksStore();
    let finish!: (v: string) => void;
    let given = '';
    const first = tasks.track('导出 EPUB 3', (id) => {
      given = id;
      return new Promise<string>((r) => (finish = r));
    }, { cancellable: true });
    const second = tasks.track('预览', async () => 'quick');
    expect(await second).toBe('quick');
    expect(tasks.list.map((t) => t.taskId)).toEqual([given]);

    await tasks.cancel(given);
    await tasks.cancel(given);  // a second click sends nothing
    expect(api.cancelTask).toHaveBeenCalledTimes(1);
    expect(api.cancelTask).toHaveBeenCalledWith(given);
    expect(tasks.running?.cancelling).toBe(true);

    finish('done');
    expect(await first).toBe('done');
    expect(tasks.list).toEqual([]);
    expect(isCancelled({ code: 'cancelled', message: '已取消' })).toBe(true);
    expect(isCancelled({ code: 'io', message: 'x' })).toBe(false);
  });
});
