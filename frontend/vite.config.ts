import { defineConfig } from 'vitest/config';

// The shell embeds exactly three files, named here without hashes: index.html, app.js and app.css.
export default defineConfig({
  base: './',
  build: {
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: 'app.js',
        assetFileNames: 'app[extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
  },
});
