import { defineConfig } from 'vitest/config'

// Browser tests: one file at a time, steps in order, generous time limits for
// a panel built with sanitizers and a headless browser on a small machine.
export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.test.js'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 120000,
    hookTimeout: 120000,
  },
})
