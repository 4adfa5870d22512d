import preact from '@preact/preset-vite';
import { defineConfig } from 'vitest/config';
import { pageFont } from './build/page-font.ts';
import { softwareModules } from './build/licences.ts';

const root = import.meta.dirname;

export default defineConfig({
  plugins: [preact(), pageFont(root), softwareModules(root)],
  // static/ holds public/…, copied as it is, so the pictures keep their paths.
  publicDir: 'static',
  build: {
    outDir: process.env.BM_WEB_UI_OUT_DIR ?? 'dist',
    emptyOutDir: true,
    // Every asset is a file of its own: data: URLs are refused by the page's CSP.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 1024,
    // The font's many slices make the style step long on a busy machine; that is no fault.
    rolldownOptions: { checks: { bundlerTimings: false } },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.ts?(x)'],
  },
});
