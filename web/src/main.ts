import { createApp } from 'vue';
import { createPinia } from 'pinia';
import ElementPlus from 'element-plus';
import zhCn from 'element-plus/es/locale/lang/zh-cn';
import 'element-plus/dist/index.css';
import App from './App.vue';
import { router } from './router';
import './style.css';

createApp(App).use(createPinia()).use(router).use(ElementPlus, { locale: zhCn }).mount('#root');

// The start-up cover fades out once the application is mounted.
const cover = document.getElementById('boot-cover');
if (cover) {
  requestAnimationFrame(() => cover.classList.add('fade'));
  window.setTimeout(() => cover.remove(), 200);
}
