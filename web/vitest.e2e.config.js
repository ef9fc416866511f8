import { basename } from 'node:path'
import { defineConfig } from 'vitest/config'
import { BaseSequencer } from 'vitest/node'

// The files share one panel: the operator's day (panel.e2e.test.js) counts
// what a fresh panel holds, so it runs first; the others follow by name.
class PanelFirst extends BaseSequencer {
  async sort(files) {
    const key = (file) => {
      const name = basename(file.moduleId)
      return name === 'panel.e2e.test.js' ? '' : name
    }
    return [...files].sort((a, b) => key(a).localeCompare(key(b)))
  }
}

// Browser tests: one file at a time, steps in order, generous time limits for
// a panel built with sanitizers and a headless browser on a small machine.
export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.test.js'],
    environment: 'node',
    fileParallelism: false,
    sequence: { sequencer: PanelFirst },
    testTimeout: 120000,
    hookTimeout: 120000,
  },
})
