import { describe, expect, it } from 'vitest';
import { inViewWatcher, type ViewObserver } from '../src/lib/inView';

// An observer that reports what the test says is in view.
function fakeObserver() {
  const watched = new Set<Element>();
  let made = 0;
  let report: (entries: { target: Element; isIntersecting: boolean }[]) => void = () => {};
  const watcher = inViewWatcher((seen) => {
    made++;
    report = seen;
    const o: ViewObserver = { observe: (el) => watched.add(el), unobserve: (el) => watched.delete(el) };
    return o;
  });
  const scroll = (shown: Element[], hidden: Element[] = []) =>
    report([...shown.map((target) => ({ target, isIntersecting: true })),
      ...hidden.map((target) => ({ target, isIntersecting: false }))]);
  return { watcher, watched, scroll, made: () => made };
}

const card = () => ({}) as Element;

describe('in view watcher', () => {
  it('fetches a card when it comes into view, once, and not the cards out of view', () => {
    const { watcher, watched, scroll, made } = fakeObserver();
    const cards = Array.from({ length: 500 }, card);
    const fetched: number[] = [];
    cards.forEach((c, i) => watcher.watch(c, () => fetched.push(i)));
    expect(made()).toBe(1);
    expect(fetched).toEqual([]);

    scroll([cards[0], cards[1]], [cards[2]]);
    expect(fetched).toEqual([0, 1]);
    expect(watched.has(cards[0])).toBe(false);
    expect(watched.has(cards[2])).toBe(true);

    // In view again, or reported twice: no second fetch.
    scroll([cards[0], cards[1], cards[2]]);
    expect(fetched).toEqual([0, 1, 2]);
    expect(watched.size).toBe(497);
  });

  it('forgets a card taken off the page before it was seen', () => {
    const { watcher, watched, scroll } = fakeObserver();
    const [a, b] = [card(), card()];
    const fetched: string[] = [];
    const stopA = watcher.watch(a, () => fetched.push('a'));
    const stopB = watcher.watch(b, () => fetched.push('b'));
    stopA();
    expect(watched.has(a)).toBe(false);
    scroll([a, b]);
    expect(fetched).toEqual(['b']);
    stopB(); // after it was seen: nothing to undo
    expect(watched.size).toBe(0);
  });

  it('counts every card as seen where there is no observer', () => {
    const watcher = inViewWatcher(() => null);
    const fetched: number[] = [];
    watcher.watch(card(), () => fetched.push(1));
    watcher.watch(card(), () => fetched.push(2));
    expect(fetched).toEqual([1, 2]);
  });
});
