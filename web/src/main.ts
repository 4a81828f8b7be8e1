import { createApp } from 'vue';
import App from './App.vue';
import './style.css';

createApp(App).mount('#root');

// The start-up cover fades out once the application is mounted.
const cover = document.getElementById('boot-cover');
if (cover) {
  requestAnimationFrame(() => cover.classList.add('fade'));
  window.setTimeout(() => cover.remove(), 200);
}
