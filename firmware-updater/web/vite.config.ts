import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The shell serves dist from its own origin root, so every reference stays
// relative; the entry is called "main" so the outputs are main-<hash>.js/.css.
export default defineConfig({
  base: './',
  plugins: [react()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Inlined assets would end up as data: URLs, which the page policy refuses.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    // The stylesheet is written as the one line it ships as.
    cssMinify: false,
    // One script file by design: the shell embeds the page as a fixed set of files.
    chunkSizeWarningLimit: 1024,
    rolldownOptions: {
      input: { main: 'index.html' },
    },
  },
});
