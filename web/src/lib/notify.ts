import { h, ref } from 'vue';
import { ElNotification } from 'element-plus';
import { errorWords } from './errors';

/**
 * Shows a failure until the user closes it: a plain sentence, with the
 * technical part (a library's code, the system's text) behind "详情".
 */
export function showError(error: unknown, title = '操作失败') {
  const { text, detail } = errorWords(error);
  const open = ref(false);
  ElNotification({
    type: 'error',
    title,
    duration: 0,
    showClose: true,
    customClass: 'error-note',
    message: () =>
      h('div', { 'data-test': 'error-note' }, [
        h('div', { class: 'error-text' }, text),
        detail
          ? h('div', { class: 'error-more' }, [
              h('a', {
                href: '#', class: 'error-toggle', 'data-test': 'error-detail-toggle',
                onClick: (ev: Event) => { ev.preventDefault(); open.value = !open.value; },
              }, open.value ? '收起详情' : '详情'),
              open.value ? h('pre', { class: 'error-detail', 'data-test': 'error-detail' }, detail) : null,
            ])
          : null,
      ]),
  });
}
