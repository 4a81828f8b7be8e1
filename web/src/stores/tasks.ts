// Progress of long tasks, fed by "task://progress" and "task://done". A page
// that runs a long call names its task with an id of its own making, so that
// the progress shown is that task's and the user can cancel it; several tasks
// may run at once, and the window stays usable meanwhile.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { cancelTask } from '../api';
import { listen, TASK_DONE, TASK_PROGRESS, type TaskProgress, type TaskResult } from '../shell/event';
import { inShell } from '../shell/core';
import { barPercent, type PhasePlan } from '../lib/progress';

export type { PhasePlan };

export interface RunningTask {
  taskId: string;
  label: string;
  startedAt: number;
  progress: TaskProgress | null;
  /** What the bar shows, 0..100: it only ever moves forward. */
  percent: number;
  /** A step the page does before the program's task starts (a snapshot, say). */
  note: string | null;
  /** The call takes the id and stops when asked. */
  cancellable: boolean;
  cancelling: boolean;
  /** 取消 was pressed; a step of the page's own stops at its next look. */
  cancelRequested: boolean;
  phases?: PhasePlan;
}

/** What a tracked call is handed: its task id and the page's own steps. */
export interface TaskSteps {
  taskId: string;
  /** Shows a step of the page's own under the task's label. */
  step(message: string): void;
  /** Ends the page's own steps: answers "cancelled" when 取消 was pressed meanwhile. */
  go(): void;
}

/** A fresh task id: a version-4 UUID in lowercase, as the program makes them. */
export function newTaskId(): string {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

/** True for the answer of a task the user cancelled. */
export function isCancelled(e: unknown): boolean {
  return typeof e === 'object' && e !== null && (e as { code?: unknown }).code === 'cancelled';
}

const CANCELLED = { code: 'cancelled', message: '已取消' };

export const useTasksStore = defineStore('tasks', () => {
  const byId = ref(new Map<string, TaskProgress>());
  const list = ref<RunningTask[]>([]);
  /** The newest running task (the one the bar shows first). */
  const running = computed<RunningTask | null>(() => list.value[list.value.length - 1] ?? null);
  let listening = false;

  async function start() {
    if (listening || !inShell()) return;
    listening = true;
    await listen<TaskProgress>(TASK_PROGRESS, (e) => {
      byId.value.set(e.payload.taskId, e.payload);
      const task = list.value.find((t) => t.taskId === e.payload.taskId);
      // Commands that make their own id: the only task running without a named one takes it.
      const target = task ?? (list.value.filter((t) => !t.cancellable).length === 1 ? list.value.find((t) => !t.cancellable) : undefined);
      if (target) {
        target.progress = e.payload;
        target.note = null;
        target.percent = Math.max(target.percent, barPercent(e.payload, target.phases));
      }
    });
    await listen<TaskResult>(TASK_DONE, (e) => {
      byId.value.delete(e.payload.taskId);
    });
  }

  /**
   * Runs one long call with its label shown. A call that takes the task id
   * (`cancellable`) gets one of our own making and can be stopped from the bar.
   */
  async function track<T>(
    label: string,
    call: (taskId: string, steps: TaskSteps) => Promise<T>,
    options: { cancellable?: boolean; phases?: PhasePlan } = {},
  ): Promise<T> {
    list.value.push({
      taskId: newTaskId(), label, startedAt: Date.now(), progress: null, percent: 0, note: null,
      cancellable: options.cancellable ?? false, cancelling: false, cancelRequested: false, phases: options.phases,
    });
    // The reactive entry, so that what the steps change shows.
    const task = list.value[list.value.length - 1];
    const steps: TaskSteps = {
      taskId: task.taskId,
      step: (message) => {
        if (task.cancelRequested) throw CANCELLED;
        task.note = message;
      },
      go: () => {
        if (task.cancelRequested) throw CANCELLED;
        task.note = null;
      },
    };
    try {
      return await call(task.taskId, steps);
    } finally {
      list.value = list.value.filter((t) => t.taskId !== task.taskId);
      byId.value.delete(task.taskId);
    }
  }

  /** Asks a running task to stop; its call then answers "cancelled". */
  async function cancel(taskId: string) {
    const task = list.value.find((t) => t.taskId === taskId);
    if (!task || task.cancelling) return;
    task.cancelling = true;
    task.cancelRequested = true;
    // During a step of the page's own the program runs no task yet: the step
    // stops at its end instead.
    if (task.note !== null) return;
    try {
      if (!(await cancelTask(taskId))) task.cancelling = false;
    } catch {
      task.cancelling = false;
    }
  }

  return { byId, list, running, start, track, cancel };
});
