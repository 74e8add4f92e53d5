import { defineConfig } from 'vitest/config';

// The page tests: the built page in Debian's Chromium, against the fake engine.
export default defineConfig({
  cacheDir: 'node_modules/.vite-page',
  test: {
    include: ['app/tests/page/**/*.test.ts'],
    environment: 'node',
    // Generous waits: CI runs these beside the whole C++ suite on a loaded machine.
    testTimeout: 60_000,
    expect: { poll: { timeout: 15_000, interval: 25 } },
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
