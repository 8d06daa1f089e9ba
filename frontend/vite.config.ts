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
    // Vitest gives a new worker a fixed minute to start; a page's worker loads jsdom, and many starting at once
    // on a loaded machine miss that minute. A few workers start in time and still keep the run short.
    maxWorkers: 3,
    include: ['src/**/*.test.ts'],
    // A style sheet imported by a view stays out of the page under test, as before; one imported as text is
    // read whole, so that a test can check the rules the window is drawn by.
    css: { include: [/\.css\?raw$/] },
  },
});
