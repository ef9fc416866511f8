import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { gzipAssets } from './build/gzip.js'

// The panel looks for its front-end in <source root>/static during a
// development run, so the build goes there.
export default defineConfig({
  plugins: [vue(), gzipAssets()],
  build: {
    outDir: fileURLToPath(new URL('../static', import.meta.url)),
    emptyOutDir: true,
    chunkSizeWarningLimit: 1500,
  },
  server: {
    proxy: { '/api': 'http://127.0.0.1:8800' },
  },
  test: {
    include: ['tests/**/*.test.js'],
    environment: 'node',
  },
})
