import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/setup.ts'],
    // The page's time is the fake clock; this bound only catches a hang. A
    // file's first test also pays for loading MUI, which on a busy machine
    // takes seconds.
    testTimeout: 30_000,
  },
});
