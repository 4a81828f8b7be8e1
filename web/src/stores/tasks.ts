// Progress of long tasks, fed by "task://progress" and "task://done". The
// program names a task only in its events, so a page running one call shows
// the newest progress that arrived while its call was out.
import { defineStore } from 'pinia';
import { ref } from 'vue';
import { listen, TASK_DONE, TASK_PROGRESS, type TaskProgress, type TaskResult } from '../shell/event';
import { inShell } from '../shell/core';

export interface RunningTask {
  label: string;
  startedAt: number;
  progress: TaskProgress | null;
}

export const useTasksStore = defineStore('tasks', () => {
  const byId = ref(new Map<string, TaskProgress>());
  const running = ref<RunningTask | null>(null);
  let listening = false;

  async function start() {
    if (listening || !inShell()) return;
    listening = true;
    await listen<TaskProgress>(TASK_PROGRESS, (e) => {
      byId.value.set(e.payload.taskId, e.payload);
      if (running.value) running.value.progress = e.payload;
    });
    await listen<TaskResult>(TASK_DONE, (e) => {
      byId.value.delete(e.payload.taskId);
    });
  }

  /** Runs one long call with its label shown, so progress events have a place to go. */
  async function track<T>(label: string, call: () => Promise<T>): Promise<T> {
    running.value = { label, startedAt: Date.now(), progress: null };
    try {
      return await call();
    } finally {
      running.value = null;
    }
  }

  return { byId, running, start, track };
});

/** Share done, 0..100, of a progress event. */
export function percentOf(p: TaskProgress | null): number {
  if (!p || p.total <= 0) return 0;
  return Math.max(0, Math.min(100, Math.round((p.current / p.total) * 100)));
}
