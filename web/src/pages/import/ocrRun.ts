// The OCR run of the import page: the recognition with its progress, the
// "ignore the cache" choice, and what the cache line says the next run does.
import { computed, ref } from 'vue';
import {
  checkOcrCache, errorMessage, importPdfOcrPreview, OCR_PHASES,
  type DocumentPreview, type OcrCacheStatus, type OcrOptions, type SplitRule,
} from '../../api';
import { isCancelled, useTasksStore } from '../../stores/tasks';

export interface OcrRunSource {
  sourcePath: () => string;
  options: () => OcrOptions;
  rule: () => SplitRule | null;
}

/** The cache line: what the next 开始识别 will do with the pages already recognised. */
export function ocrCacheHint(cache: OcrCacheStatus | null, forceRerun: boolean): string {
  if (!cache?.exists) return '';
  if (forceRerun) return `已勾选忽略缓存：已识别的 ${cache.completedPages}/${cache.totalPages} 页将被丢弃，从第 1 页重新识别`;
  return cache.complete
    ? `已识别全部 ${cache.totalPages} 页，可直接使用缓存`
    : `已识别 ${cache.completedPages}/${cache.totalPages} 页，将从断点继续`;
}

export function useOcrRun(source: OcrRunSource, onPreview: (doc: DocumentPreview | null) => void) {
  const tasks = useTasksStore();
  const cache = ref<OcrCacheStatus | null>(null);
  const forceRerun = ref(false);
  const recognised = ref(false);
  const running = ref(false);
  const runError = ref('');
  const cacheHint = computed(() => ocrCacheHint(cache.value, forceRerun.value));

  async function loadCache() {
    if (!source.sourcePath()) return;
    try {
      cache.value = await checkOcrCache(source.sourcePath(), source.options());
    } catch {
      cache.value = null;
    }
  }

  /** Recognises the file (or reuses what was recognised) and hands the outline up. */
  async function run(force = forceRerun.value) {
    const path = source.sourcePath();
    if (!path) return;
    running.value = true;
    runError.value = '';
    const name = path.slice(path.lastIndexOf('/') + 1);
    try {
      const doc = await tasks.track(`OCR 识别 ${name}`, (id) =>
        importPdfOcrPreview(path, source.options(), source.rule(), force, id), { cancellable: true, phases: OCR_PHASES });
      recognised.value = true;
      onPreview(doc);
    } catch (e) {
      // A cancelled run keeps the pages it finished: the next run goes on from there.
      runError.value = isCancelled(e) ? '已取消识别，已完成的页面已保存，下次可继续。' : errorMessage(e);
      onPreview(null);
    } finally {
      // A forced run dropped the old results as it began; what it recognised
      // since is the new cache, which the next run must go on from, not drop again.
      if (force) forceRerun.value = false;
      running.value = false;
      void loadCache();
    }
  }

  return { cache, cacheHint, forceRerun, recognised, running, runError, loadCache, run };
}
