// One bar per task, moving only forward, from progress events whose phases
// may each count from 0 again.
import type { TaskProgress } from '../shell/event';

/**
 * The stretch of the bar (from, to, in percent) each named phase of a task
 * fills, for tasks whose phases each count from 0 again: without it the bar
 * would fall back when the next phase begins.
 */
export type PhasePlan = Readonly<Record<string, readonly [number, number]>>;

/** Where the bar stands for a progress event, 0..100, on the task's plan of phases. */
export function barPercent(p: TaskProgress, phases?: PhasePlan): number {
  const share = p.total > 0 ? Math.max(0, Math.min(1, p.current / p.total)) : 0;
  const span = phases?.[p.phase];
  const value = span ? span[0] + (span[1] - span[0]) * share : share * 100;
  return Math.max(0, Math.min(100, Math.round(value)));
}
