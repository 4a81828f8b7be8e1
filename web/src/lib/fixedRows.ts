// A scrolling list of rows of one fixed height where only the rows in view
// (and a few on each side) exist: thousands of rows cost what a screenful does.
import { computed, onBeforeUnmount, ref, watch } from 'vue';

export function useFixedRows(count: () => number, rowHeight: number, overscan = 8) {
  const box = ref<HTMLElement | null>(null);
  const scrollTop = ref(0);
  const height = ref(600);
  const first = computed(() => Math.max(0, Math.floor(scrollTop.value / rowHeight) - overscan));
  const last = computed(() => Math.min(count(), Math.ceil((scrollTop.value + height.value) / rowHeight) + overscan));

  function onScroll() {
    if (!box.value) return;
    scrollTop.value = box.value.scrollTop;
    height.value = box.value.clientHeight;
  }

  const observer = new ResizeObserver(onScroll);
  watch(box, (el, old) => {
    if (old) observer.unobserve(old);
    if (el) observer.observe(el);
  });
  onBeforeUnmount(() => observer.disconnect());

  return { box, first, last, onScroll };
}
