// Calls into the desktop program. The page posts each call to itself; the
// program's bridge script (which the page cannot reach) checks and forwards it,
// and the program answers through window.__KORDO_IPC__.

export interface AppError {
  code: string;
  message: string;
}

interface Pending {
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

type EventHandler = (event: ShellEvent<unknown>) => void;

const pending = new Map<number, Pending>();
const listeners = new Map<string, Set<EventHandler>>();
let nextId = 1;

function parse(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// The leading pieces of long answers, by call: the program sends a long
// answer in pieces so that no one script holds the page for long.
const pieces = new Map<number, string[]>();

const ipc = {
  part(id: number, text: string): void {
    if (!pending.has(id)) return;
    const list = pieces.get(id);
    if (list) list.push(text);
    else pieces.set(id, [text]);
  },
  answer(id: number, ok: boolean, json: string): void {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    const parts = pieces.get(id);
    pieces.delete(id);
    if (parts) performance.mark('kordo:long-answer');
    const value = parse(parts ? parts.join('') + json : json);
    // How long reading a long answer held the page (shown by the journeys and benchmarks).
    if (parts) performance.measure('kordo:long-answer-read', 'kordo:long-answer');
    if (ok) call.resolve(value);
    else call.reject(value);
  },
  event(name: string, payload: string): void {
    const set = listeners.get(name);
    if (!set) return;
    const value = parse(payload);
    for (const handler of [...set]) {
      try {
        handler({ event: name, payload: value });
      } catch (e) {
        console.error(e);
      }
    }
  },
};

Object.defineProperty(window, '__KORDO_IPC__', { value: Object.freeze(ipc), writable: false, configurable: false });

/** True when the page runs inside the desktop program rather than a browser preview. */
export function inShell(): boolean {
  return window.location.protocol === 'kordo:';
}

function post(message: Record<string, unknown>): Promise<unknown> {
  if (!inShell()) {
    return Promise.reject({ code: 'system', message: '当前页面不在 Kordo 程序中运行' } satisfies AppError);
  }
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    window.postMessage({ kordoCall: 1, id, ...message }, window.location.origin);
  });
}

/** Calls a command with one JSON object of camelCase arguments. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return post({ cmd, payload: JSON.stringify(args) }) as Promise<T>;
}

/** Calls a command whose argument is raw bytes. */
export function invokeBytes<T = unknown>(cmd: string, bytes: Uint8Array): Promise<T> {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return post({ cmd, bytes: btoa(binary) }) as Promise<T>;
}

/** The text to show for a failed call: an AppError's message or the shell's own text. */
export function errorMessage(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && 'message' in error) return String((error as AppError).message);
  return String(error);
}

/** @internal used by the event module */
export function addListener(name: string, handler: EventHandler): () => void {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(handler);
  return () => {
    set!.delete(handler);
  };
}
