// How numbers and times read on every page.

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

const pad = (n) => String(n).padStart(2, '0')
const NAIVE = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2}))?(\.\d+)?$/

// The panel's times are naive local times; one with a zone is shown in the
// browser's local time.
function parts(value) {
  if (value === null || value === undefined || value === '') return null
  const text = String(value)
  const m = NAIVE.exec(text)
  if (m) return { y: m[1], mo: m[2], d: m[3], h: m[4], mi: m[5], s: m[6] ?? '00' }
  const date = new Date(text)
  if (Number.isNaN(date.getTime())) return null
  return fromDate(date)
}

function fromDate(date) {
  return {
    y: String(date.getFullYear()),
    mo: pad(date.getMonth() + 1),
    d: pad(date.getDate()),
    h: pad(date.getHours()),
    mi: pad(date.getMinutes()),
    s: pad(date.getSeconds()),
  }
}

export function formatDateTime(value) {
  const p = parts(value)
  return p ? `${p.y}-${p.mo}-${p.d} ${p.h}:${p.mi}:${p.s}` : '-'
}

export function formatDate(value) {
  const p = parts(value)
  return p ? `${p.y}-${p.mo}-${p.d}` : '-'
}

// A date picker's timestamp as the panel expects it: ISO without zone, local.
export function toApiDateTime(timestamp) {
  if (timestamp === null || timestamp === undefined) return null
  const p = fromDate(new Date(timestamp))
  return `${p.y}-${p.mo}-${p.d}T${p.h}:${p.mi}:${p.s}`
}

// The panel's time as a timestamp for a date picker.
export function fromApiDateTime(value) {
  const p = parts(value)
  if (!p) return null
  return new Date(+p.y, +p.mo - 1, +p.d, +p.h, +p.mi, +p.s).getTime()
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
