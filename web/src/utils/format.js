// How numbers and times read on every page.
import { momentToDisplay, displayToPanel, panelMoment, panelToDisplay } from './clock.js'

const GB = 1024 ** 3

// Bytes as gigabytes with two decimals.
export function formatBytes(bytes) {
  if (bytes === null || bytes === undefined || Number.isNaN(Number(bytes))) return '-'
  return `${(Number(bytes) / GB).toFixed(2)} GB`
}

export function gbToBytes(gb) {
  if (gb === null || gb === undefined || gb === '') return null
  return Math.round(Number(gb) * GB)
}

export function bytesToGb(bytes) {
  if (bytes === null || bytes === undefined) return null
  return Math.round((Number(bytes) / GB) * 100) / 100
}

// Share of a limit in percent, 0 to 100; 0 without a limit.
export function usedPercent(used, limit) {
  if (!limit || limit <= 0) return 0
  return Math.min(100, Math.round((Number(used || 0) / Number(limit)) * 1000) / 10)
}

// Why a node or subscriber would be stopped again by the next limit check:
// over its limit ("已用 125%") or past its expiry; empty when neither.
export function limitReason(row, now = Date.now()) {
  const reasons = []
  if (row.traffic_limit > 0 && Number(row.traffic_total || 0) >= row.traffic_limit)
    reasons.push(`流量已用 ${Math.round((Number(row.traffic_total) / row.traffic_limit) * 1000) / 10}%`)
  const m = row.expire_at ? NAIVE.exec(String(row.expire_at)) : null
  if (m && panelMoment({ y: +m[1], mo: +m[2], d: +m[3], h: +m[4], mi: +m[5], s: +(m[6] ?? 0) }) <= now) reasons.push('已到期')
  return reasons.join('，')
}

const pad = (n) => String(n).padStart(2, '0')
const NAIVE = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2}))?(\.\d+)?$/

// The panel's times are wall-clock times of its own zone, shown in the
// display zone (utils/clock.js); one with a zone is that moment there.
function parts(value) {
  if (value === null || value === undefined || value === '') return null
  const text = String(value)
  const m = NAIVE.exec(text)
  if (m) return panelToDisplay({ y: +m[1], mo: +m[2], d: +m[3], h: +m[4], mi: +m[5], s: +(m[6] ?? 0) })
  const date = new Date(text)
  if (Number.isNaN(date.getTime())) return null
  return momentToDisplay(date.getTime())
}

const dateText = (p) => `${p.y}-${pad(p.mo)}-${pad(p.d)}`
const timeText = (p) => `${pad(p.h)}:${pad(p.mi)}:${pad(p.s)}`

export function formatDateTime(value) {
  const p = parts(value)
  return p ? `${dateText(p)} ${timeText(p)}` : '-'
}

// How long ago a panel time was: "3 分钟前".
export function formatAgo(value, now = Date.now()) {
  const m = value ? NAIVE.exec(String(value)) : null
  if (!m) return '-'
  const at = panelMoment({ y: +m[1], mo: +m[2], d: +m[3], h: +m[4], mi: +m[5], s: +(m[6] ?? 0) })
  const seconds = Math.max(0, Math.round((now - at) / 1000))
  if (seconds < 60) return '刚刚'
  if (seconds < 3600) return `${Math.floor(seconds / 60)} 分钟前`
  if (seconds < 86400) return `${Math.floor(seconds / 3600)} 小时前`
  return `${Math.floor(seconds / 86400)} 天前`
}

// An interval in seconds as the operator says it: "每 5 分钟".
export function formatEvery(seconds) {
  if (seconds % 86400 === 0) return `每 ${seconds / 86400} 天`
  if (seconds % 3600 === 0) return `每 ${seconds / 3600} 小时`
  if (seconds % 60 === 0) return `每 ${seconds / 60} 分钟`
  return `每 ${seconds} 秒`
}

export function formatDate(value) {
  const p = parts(value)
  return p ? dateText(p) : '-'
}

// Date pickers work on the browser's clock: their timestamps stand for the
// same wall-clock reading in the display zone.
const pickerWall = (timestamp) => {
  const d = new Date(timestamp)
  return { y: d.getFullYear(), mo: d.getMonth() + 1, d: d.getDate(), h: d.getHours(), mi: d.getMinutes(), s: d.getSeconds() }
}
const pickerTimestamp = (w) => new Date(w.y, w.mo - 1, w.d, w.h, w.mi, w.s).getTime()

// A date picker's timestamp as the panel expects it: ISO without zone, on
// the panel's clock.
export function toApiDateTime(timestamp) {
  if (timestamp === null || timestamp === undefined) return null
  const p = displayToPanel(pickerWall(timestamp))
  return `${dateText(p)}T${timeText(p)}`
}

// The panel's time as a timestamp for a date picker.
export function fromApiDateTime(value) {
  const p = parts(value)
  return p ? pickerTimestamp(p) : null
}

// The end of the day of a picker timestamp, and the same moment `months`
// later (the last day of a shorter month where the day does not exist).
export function endOfDay(timestamp) {
  const d = new Date(timestamp)
  return new Date(d.getFullYear(), d.getMonth(), d.getDate(), 23, 59, 59).getTime()
}

export function addMonths(timestamp, months) {
  const d = new Date(timestamp)
  const target = new Date(d.getFullYear(), d.getMonth() + months, 1, d.getHours(), d.getMinutes(), d.getSeconds())
  const last = new Date(target.getFullYear(), target.getMonth() + 1, 0).getDate()
  target.setDate(Math.min(d.getDate(), last))
  return target.getTime()
}

// The panel answers a bare path for a subscription when no public base
// address is configured; the operator needs a whole address to hand out.
export function absoluteUrl(url, origin = globalThis.location?.origin ?? '') {
  if (!url) return ''
  return /^https?:\/\//i.test(url) ? url : origin + url
}

// The addresses of a subscription for clients that cannot be told apart by
// their User-Agent, and the links that hand it to the common clients.
export function subscriptionFormats(url) {
  return [
    { label: 'Clash', url: `${url}?format=clash` },
    { label: 'sing-box', url: `${url}?format=singbox` },
  ]
}

export function importLinks(url, name = '') {
  const title = encodeURIComponent(name)
  return [
    { label: '导入 Clash Verge', href: `clash://install-config?url=${encodeURIComponent(`${url}?format=clash`)}&name=${title}` },
    { label: '导入 sing-box', href: `sing-box://import-remote-profile?url=${encodeURIComponent(`${url}?format=singbox`)}#${title}` },
    { label: '导入 Shadowrocket', href: `shadowrocket://add/sub://${btoa(url)}?remark=${title}` },
  ]
}
