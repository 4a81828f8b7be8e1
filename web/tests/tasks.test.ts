import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';

const api = vi.hoisted(() => ({ cancelTask: vi.fn(async () => true) }));
vi.mock('../src/api', () => api);
vi.mock('../src/shell/event', () => ({ listen: vi.fn(), TASK_DONE: 'task://done', TASK_PROGRESS: 'task://progress' }));
vi.mock('../src/shell/core', () => ({ inShell: vi.fn(() => false), invoke: vi.fn() }));

import { isCancelled, newTaskId, useTasksStore } from '../src/stores/tasks';
import { barPercent } from '../src/lib/progress';
import { OCR_PHASES } from '../src/api/ocr';
import { listen } from '../src/shell/event';
import * as core from '../src/shell/core';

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

  // Events as an OCR run sends them: each phase counts from 0 again.
  const ocrRun = [
    ['render', 0, 1], ['render', 1, 3], ['render', 2, 3], ['render', 3, 3],
    ['ocr', 0, 3], ['ocr', 1, 3], ['ocr', 3, 3], ['split', 3, 3],
  ] as const;

  it('shows one bar per task that only moves forward, phase after phase', async () => {
    vi.mocked(core.inShell).mockReturnValue(true);
    const handlers = new Map<string, (e: { payload: unknown }) => void>();
    vi.mocked(listen).mockImplementation(async (name: string, h: (e: { payload: unknown }) => void) => {
      handlers.set(name, h);
      return () => undefined;
    });
    const tasks = useTasksStore();
    await tasks.start();
    const send = (taskId: string, phase: string, current: number, total: number) =>
      handlers.get('task://progress')!({ payload: { taskId, phase, current, total, message: `${phase} ${current}/${total}` } });

    let finish!: () => void;
    const run = tasks.track('OCR 识别', (id) => {
      const seen: number[] = [];
      for (const [phase, current, total] of ocrRun) {
        send(id, phase, current, total);
        seen.push(tasks.running!.percent);
      }
      // A late event of an earlier phase never takes the bar back.
      send(id, 'render', 1, 3);
      seen.push(tasks.running!.percent);
      return new Promise<number[]>((r) => (finish = () => r(seen)));
    }, { cancellable: true, phases: OCR_PHASES });
    finish();
    const seen = await run;
    expect(seen.every((p, k) => k === 0 || p >= seen[k - 1])).toBe(true);
    expect(seen[3]).toBeLessThan(seen[5]); // recognition moves on from where rendering ended
    expect(seen[7]).toBeGreaterThanOrEqual(92);

    // Without a plan (phases that share one scale) the bar is the event's own share.
    const plain = tasks.track('导入', (id) => {
      send(id, 'decode', 1, 2);
      return Promise.resolve(tasks.running!.percent);
    });
    expect(await plain).toBe(50);
  });

  it.each([
    [{ phase: 'render', current: 0, total: 1 }, 0],
    [{ phase: 'render', current: 1, total: 1 }, 20],
    [{ phase: 'ocr', current: 1, total: 2 }, 56],
    [{ phase: 'ocr', current: 0, total: 0 }, 20],
    [{ phase: 'other', current: 5, total: 4 }, 100],
  ])('places an event on the OCR bar (%#)', (p, percent) => {
    expect(barPercent({ taskId: 't', message: '', ...p }, OCR_PHASES)).toBe(percent);
  });

  it('shows the page\'s own first step under the task, and a cancel then stops before the program starts', async () => {
    const tasks = useTasksStore();
    let snapshotDone!: () => void;
    const started = vi.fn();
    const run = tasks.track('应用清理', async (id, steps) => {
      steps.step('正在创建快照…');
      await new Promise<void>((r) => (snapshotDone = r));
      steps.go();
      started(id);
      return 'applied';
    }, { cancellable: true });
    expect(tasks.running?.note).toBe('正在创建快照…');
    await tasks.cancel(tasks.running!.taskId);
    expect(api.cancelTask).not.toHaveBeenCalled(); // nothing runs in the program yet
    expect(tasks.running?.cancelling).toBe(true);
    snapshotDone();
    await expect(run).rejects.toSatisfy(isCancelled);
    expect(started).not.toHaveBeenCalled();
    expect(tasks.list).toEqual([]);

    // Not cancelled: the step gives way to the program's task.
    const ok = tasks.track('应用清理', async (_id, steps) => {
      steps.step('正在创建快照…');
      steps.go();
      return tasks.running?.note;
    }, { cancellable: true });
    expect(await ok).toBeNull();
  });
});
