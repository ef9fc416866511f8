import { afterEach, describe, expect, it } from 'vitest'
import {
  absoluteUrl, bytesToGb, formatBytes, formatDate, formatDateTime, fromApiDateTime, gbToBytes, toApiDateTime, usedPercent,
  addMonths, endOfDay, formatAgo, formatEvery, limitReason,
} from '../src/utils/format.js'
import { setDisplayZone, setPanelClock, zoneOffsetLabel } from '../src/utils/clock.js'

// The browser in Shanghai, showing its own zone; the panel's zone is not
// known yet, so its times read as they are.
process.env.TZ = 'Asia/Shanghai'
setDisplayZone('Asia/Shanghai')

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

describe('one clock', () => {
  afterEach(() => {
    setPanelClock(null)
    setDisplayZone('Asia/Shanghai')
  })

  it.each([
    // panel zone, display zone, panel time, shown, picked back
    [{ zone: 'UTC' }, 'Asia/Shanghai', '2025-01-31T15:59:59', '2025-01-31 23:59:59'],
    [{ zone: 'Asia/Shanghai' }, 'Asia/Shanghai', '2025-01-31T15:59:59', '2025-01-31 15:59:59'],
    [{ zone: null, utc_offset_minutes: -300 }, 'Asia/Shanghai', '2025-01-31T10:00:00', '2025-01-31 23:00:00'],
    // Summer time on the panel's side.
    [{ zone: 'Europe/Berlin' }, 'Asia/Shanghai', '2025-07-01T12:00:00', '2025-07-01 18:00:00'],
    [{ zone: 'Europe/Berlin' }, 'Asia/Shanghai', '2025-01-01T12:00:00', '2025-01-01 19:00:00'],
    [{ zone: 'Asia/Shanghai' }, 'America/New_York', '2025-07-01T12:00:00', '2025-07-01 00:00:00'],
  ])('panel %j shown in %s: %s reads %s and goes back unchanged', (panel, display, value, shown) => {
    setPanelClock(panel)
    setDisplayZone(display)
    expect(formatDateTime(value)).toBe(shown)
    expect(toApiDateTime(fromApiDateTime(value))).toBe(value)
  })

  it('an expiry picked at 15:07 in Shanghai reaches a panel in UTC as 07:07', () => {
    setPanelClock({ zone: 'UTC', utc_offset_minutes: 0 })
    expect(toApiDateTime(new Date(2027, 0, 15, 15, 7, 0).getTime())).toBe('2027-01-15T07:07:00')
  })

  it('ends a day and adds months, the last day where the day does not exist', () => {
    const picked = new Date(2027, 0, 31, 10, 0, 0).getTime()
    expect(new Date(endOfDay(picked)).toString()).toContain('Jan 31 2027 23:59:59')
    expect(new Date(addMonths(picked, 1)).getDate()).toBe(28)
    expect(new Date(addMonths(picked, 3)).getMonth()).toBe(3)
    expect(new Date(addMonths(picked, 12)).getFullYear()).toBe(2028)
  })

  it('says how long ago a panel time was, on the panel\'s clock', () => {
    setPanelClock({ zone: 'UTC', utc_offset_minutes: 0 })
    const now = Date.UTC(2027, 0, 15, 8, 0, 0)
    expect(formatAgo('2027-01-15T07:57:00', now)).toBe('3 分钟前')
    expect(formatAgo('2027-01-15T07:59:30.5', now)).toBe('刚刚')
    expect(formatAgo('2027-01-15T05:00:00', now)).toBe('3 小时前')
    expect(formatAgo('2027-01-13T08:00:00', now)).toBe('2 天前')
    expect(formatAgo(null, now)).toBe('-')
    expect([300, 3600, 86400, 90].map(formatEvery)).toEqual(['每 5 分钟', '每 1 小时', '每 1 天', '每 90 秒'])
  })

  it('says why a limit check would stop a node or subscriber again', () => {
    setPanelClock({ zone: 'UTC', utc_offset_minutes: 0 })
    const now = Date.UTC(2027, 0, 15, 8, 0, 0)
    expect(limitReason({ traffic_limit: 100, traffic_total: 125 }, now)).toBe('流量已用 125%')
    expect(limitReason({ traffic_limit: 100, traffic_total: 99.9 }, now)).toBe('')
    expect(limitReason({ traffic_limit: 0, traffic_total: 500 }, now)).toBe('')
    expect(limitReason({ traffic_limit: 100, traffic_total: 100, expire_at: '2027-01-15T08:00:00' }, now)).toBe('流量已用 100%，已到期')
    expect(limitReason({ expire_at: '2027-01-15T08:00:01' }, now)).toBe('')
  })

  it('names offsets', () => {
    expect(zoneOffsetLabel('Asia/Shanghai')).toBe('UTC+8')
    expect(zoneOffsetLabel('Asia/Kolkata')).toBe('UTC+5:30')
    expect(zoneOffsetLabel('UTC')).toBe('UTC')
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
