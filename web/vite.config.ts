/// <reference types="vitest" />
import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// The build is embedded in the executable and served from kordo://app/, so
// paths stay absolute and nothing is inlined as a data: URL or inline script.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: 'dist',
    target: 'safari15',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: true,
    // Embedded in the executable and read from memory: one large chunk is fine.
    chunkSizeWarningLimit: 4000,
  },
  server: { port: 1420, strictPort: true },
  test: { setupFiles: ['./tests/setup.ts'] },
});
