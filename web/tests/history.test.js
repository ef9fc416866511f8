import { describe, expect, it } from 'vitest'
import { fillPeriods } from '../src/utils/history.js'

describe('fillPeriods', () => {
  it('gives every day from the answer\'s first to its last, with the days counted', () => {
    const filled = fillPeriods({
      from: '2025-12-30',
      to: '2026-01-02',
      points: [
        { period: '2025-12-31', up: 5, down: 6 },
        { period: '2026-01-02', up: 1, down: 2 },
      ],
    })
    expect(filled.labels).toEqual(['2025-12-30', '2025-12-31', '2026-01-01', '2026-01-02'])
    expect(filled.x).toEqual(filled.labels.map((d) => Date.parse(`${d}T00:00:00Z`) / 1000))
    expect(filled.up).toEqual([0, 5, 0, 1])
    expect(filled.down).toEqual([0, 6, 0, 2])
  })
})
