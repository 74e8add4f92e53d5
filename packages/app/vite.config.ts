import { svelte } from '@sveltejs/vite-plugin-svelte';
import { defineConfig } from 'vite';
import { licences } from './licences.ts';

// The page is served from inside the program: every file is addressed relative to the
// page ("./assets/..."), and the code runs in WebKitGTK 2.50 as well as in Chromium.
export default defineConfig({
  base: './',
  plugins: [svelte(), licences()],
  build: {
    target: ['es2022', 'chrome111', 'safari16.4'],
    assetsDir: 'assets',
    emptyOutDir: true,
    reportCompressedSize: false,
  },
});
