// A page with unsaved work registers how to ask before it is left; closing
// the window from the title bar asks it too.
type Guard = () => Promise<boolean>;
let current: Guard | null = null;

export function setLeaveGuard(guard: Guard | null): void {
  current = guard;
}

/** True when it is fine to go on (nothing unsaved, or the user chose). */
export function mayLeave(): Promise<boolean> {
  return current ? current() : Promise.resolve(true);
}
