import { describe, expect, it } from 'vitest'
import {
  absoluteUrl, bytesToGb, formatBytes, formatDate, formatDateTime, fromApiDateTime, gbToBytes, toApiDateTime, usedPercent,
} from '../src/utils/format.js'

// Times with a zone are shown in the browser's zone; fix it for the test.
process.env.TZ = 'Asia/Shanghai'

describe('bytes', () => {
  it.each([
    [0, '0.00 GB'],
    [1024 ** 3, '1.00 GB'],
    [1.5 * 1024 ** 3, '1.50 GB'],
    [123456789, '0.11 GB'],
    [5 * 1024 ** 4, '5120.00 GB'],
    [null, '-'],
    [undefined, '-'],
  ])('formatBytes(%s) is %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text)
  })

  it('converts limits between GB inputs and bytes', () => {
    expect(gbToBytes(1.5)).toBe(1610612736)
    expect(gbToBytes(0)).toBe(0)
    expect(gbToBytes(null)).toBeNull()
    expect(gbToBytes('')).toBeNull()
    expect(bytesToGb(1610612736)).toBe(1.5)
    expect(bytesToGb(123456789)).toBe(0.11)
    expect(bytesToGb(null)).toBeNull()
  })

  it.each([
    [50, 100, 50],
    [1, 3, 33.3],
    [300, 100, 100],
    [10, null, 0],
    [10, 0, 0],
    [null, 100, 0],
  ])('usedPercent(%s, %s) is %s', (used, limit, percent) => {
    expect(usedPercent(used, limit)).toBe(percent)
  })
})

describe('dates', () => {
  it.each([
    ['2025-01-31T23:59:59.123456', '2025-01-31 23:59:59', '2025-01-31'],
    ['2025-01-31T23:59:59', '2025-01-31 23:59:59', '2025-01-31'],
    ['2025-02-01T08:05', '2025-02-01 08:05:00', '2025-02-01'],
    ['2025-01-31T15:59:59Z', '2025-01-31 23:59:59', '2025-01-31'],
    ['2025-01-31T20:00:00+00:00', '2025-02-01 04:00:00', '2025-02-01'],
    [null, '-', '-'],
    ['', '-', '-'],
    ['not a date', '-', '-'],
  ])('%s reads %s', (value, dateTime, date) => {
    expect(formatDateTime(value)).toBe(dateTime)
    expect(formatDate(value)).toBe(date)
  })

  it('turns picker timestamps into local times without zone and back', () => {
    const ts = fromApiDateTime('2025-03-04T05:06:07.5')
    expect(new Date(ts).getHours()).toBe(5)
    expect(toApiDateTime(ts)).toBe('2025-03-04T05:06:07')
    expect(toApiDateTime(fromApiDateTime('2024-12-31T23:59:59'))).toBe('2024-12-31T23:59:59')
    expect(toApiDateTime(null)).toBeNull()
    expect(fromApiDateTime(null)).toBeNull()
  })
})

describe('absoluteUrl', () => {
  it.each([
    ['/api/subscribe/c/abc', 'http://10.0.0.5:8800/api/subscribe/c/abc'],
    ['https://sub.example.com/api/subscribe/c/abc', 'https://sub.example.com/api/subscribe/c/abc'],
    ['HTTP://x/y', 'HTTP://x/y'],
    ['', ''],
    [null, ''],
  ])('%s', (url, expected) => {
    expect(absoluteUrl(url, 'http://10.0.0.5:8800')).toBe(expected)
  })
})
