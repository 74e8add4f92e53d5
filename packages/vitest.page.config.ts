import { defineConfig } from 'vitest/config';

// The page tests: the built page in Debian's Chromium, against the fake engine.
export default defineConfig({
  cacheDir: 'node_modules/.vite-page',
  test: {
    include: ['app/tests/page/**/*.test.ts'],
    environment: 'node',
    testTimeout: 30_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
