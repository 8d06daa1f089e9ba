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
    // A loaded machine takes seconds over a page test; a bound this wide only catches a test that hangs.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    include: ['src/**/*.test.ts'],
  },
});
