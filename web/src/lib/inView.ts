// Calls a function once when an element first comes near the view: the
// library draws every book card at once and fetches a card's cover only when
// it is about to be seen. One observer watches every element.

/** The part of an IntersectionObserver this uses. */
export interface ViewObserver {
  observe(el: Element): void;
  unobserve(el: Element): void;
}

export type MakeObserver = (
  seen: (entries: { target: Element; isIntersecting: boolean }[]) => void,
) => ViewObserver | null;

export interface InViewWatcher {
  /** Calls `shown` once `el` is near the view; the returned function stops watching. */
  watch(el: Element, shown: () => void): () => void;
}

export function inViewWatcher(make: MakeObserver): InViewWatcher {
  const waiting = new Map<Element, () => void>();
  let observer: ViewObserver | null | undefined;
  const seen = (entries: { target: Element; isIntersecting: boolean }[]) => {
    for (const e of entries) {
      const shown = e.isIntersecting ? waiting.get(e.target) : undefined;
      if (!shown) continue;
      waiting.delete(e.target);
      observer?.unobserve(e.target);
      shown();
    }
  };
  return {
    watch(el, shown) {
      if (observer === undefined) observer = make(seen);
      // Without an observer every element counts as seen.
      if (!observer) {
        shown();
        return () => {};
      }
      waiting.set(el, shown);
      observer.observe(el);
      return () => {
        if (waiting.delete(el)) observer?.unobserve(el);
      };
    },
  };
}

/** The window's watcher: a card a screen's height below the view already counts. */
export const nearView = inViewWatcher((seen) =>
  typeof IntersectionObserver === 'function'
    ? new IntersectionObserver(seen, { rootMargin: '100% 0px' })
    : null,
);
