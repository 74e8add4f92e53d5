import { defineConfig } from 'vitest/config';

// The page in Debian's Chromium against the real engine: the page server built from the
// C++ tree (KV_PAGE_SERVER) serves the page and carries its messages.
export default defineConfig({
  cacheDir: 'node_modules/.vite-engine',
  test: {
    include: ['app/tests/engine/**/*.test.ts'],
    environment: 'node',
    // Generous waits: CI runs these beside the whole C++ suite on a loaded machine.
    testTimeout: 90_000,
    expect: { poll: { timeout: 20_000, interval: 50 } },
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
