import { defineConfig } from 'vitest/config';

// The unit tests: the bridge client and the page's own logic, in Node, against the fake engine.
export default defineConfig({
  test: {
    include: ['bridge/tests/**/*.test.ts', 'app/tests/unit/**/*.test.ts'],
    environment: 'node',
    reporters: ['default'],
  },
});
