import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router';
import LibraryPage from './pages/library/LibraryPage.vue';

// Hash addresses: the program serves one page and every route lives in it.
const routes: RouteRecordRaw[] = [
  { path: '/', name: 'library', component: LibraryPage, meta: { title: '书库' } },
  { path: '/import', name: 'import', component: () => import('./pages/import/ImportPage.vue'), meta: { title: '导入' } },
  { path: '/import/batch', name: 'batch-import', component: () => import('./pages/import/BatchImportPage.vue'), meta: { title: '批量导入' } },
  { path: '/settings', name: 'settings', component: () => import('./pages/settings/SettingsPage.vue'), meta: { title: '设置' } },
  { path: '/push', name: 'push', component: () => import('./pages/push/PushPage.vue'), meta: { title: '推送与设备' } },
  { path: '/exports', name: 'exports', component: () => import('./pages/export/ExportListPage.vue'), meta: { title: '导出记录' } },
  { path: '/book/:bookId/info', name: 'book-info', component: () => import('./pages/book-info/BookInfoPage.vue'), meta: { title: '书籍信息', book: true } },
  { path: '/book/:bookId/editor', name: 'editor', component: () => import('./pages/editor/EditorPage.vue'), meta: { title: '章节编辑', book: true } },
  { path: '/book/:bookId/split', name: 'split', component: () => import('./pages/split/SplitPage.vue'), meta: { title: '拆分章节', book: true } },
  { path: '/book/:bookId/tools', name: 'tools', component: () => import('./pages/tools/ToolsPage.vue'), meta: { title: '清理工具', book: true } },
  { path: '/book/:bookId/export', name: 'export', component: () => import('./pages/export/ExportPage.vue'), meta: { title: '导出', book: true } },
  { path: '/:rest(.*)*', redirect: '/' },
];

export const router = createRouter({ history: createWebHashHistory(), routes });
