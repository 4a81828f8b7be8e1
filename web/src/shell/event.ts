// Events from the program ("task://progress", "task://done").
import { addListener, invoke, type ShellEvent } from './core';

export type { ShellEvent };
export type UnlistenFn = () => void;

export interface TaskProgress {
  taskId: string;
  phase: string;
  current: number;
  total: number;
  message: string;
}

export interface TaskResult<P = Record<string, unknown>> {
  taskId: string;
  message: string;
  payload: P;
}

export const TASK_PROGRESS = 'task://progress';
export const TASK_DONE = 'task://done';

export async function listen<T>(event: string, handler: (event: ShellEvent<T>) => void): Promise<UnlistenFn> {
  const off = addListener(event, handler as (event: ShellEvent<unknown>) => void);
  await invoke('plugin:event|listen', { event }).catch(() => undefined);
  return off;
}

export async function once<T>(event: string, handler: (event: ShellEvent<T>) => void): Promise<UnlistenFn> {
  const off = addListener(event, (e) => {
    off();
    handler(e as ShellEvent<T>);
  });
  return off;
}
