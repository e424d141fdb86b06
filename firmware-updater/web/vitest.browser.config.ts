import { defineConfig } from 'vitest/config';

// Chromium against the built dist; `npm run test:browser` builds first.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['browser-tests/**/*.test.ts'],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
