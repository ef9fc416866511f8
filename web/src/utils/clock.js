// One clock for the whole page. The panel's times carry no zone: they are
// wall-clock times of the panel's own zone (GET /api/system/clock names it).
// The page shows every time in one display zone, the operator's choice,
// by default the browser's, and turns the times it sends back into the
// panel's zone.
import { ref } from 'vue'

const STORE_KEY = 'velmora_display_zone'

export const browserZone = () => Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC'

function validZone(zone) {
  if (!zone) return false
  try {
    new Intl.DateTimeFormat('en-US', { timeZone: zone })
    return true
  } catch {
    return false
  }
}

// The panel's zone: a name, or only a fixed offset where it has none. Until
// it is known, the panel's times are taken as the display zone's.
export const panelClock = ref(null)
const stored = globalThis.localStorage?.getItem(STORE_KEY)
export const displayZone = ref(validZone(stored) ? stored : browserZone())

export function setDisplayZone(zone) {
  if (!validZone(zone)) return
  displayZone.value = zone
  if (zone === browserZone()) globalThis.localStorage?.removeItem(STORE_KEY)
  else globalThis.localStorage?.setItem(STORE_KEY, zone)
}

// answer: GET /api/system/clock.
export function setPanelClock(answer) {
  panelClock.value = answer
    ? { zone: validZone(answer.zone) ? answer.zone : null, offset: Number(answer.utc_offset_minutes) || 0 }
    : null
}

const formats = new Map()
function formatter(zone) {
  if (!formats.has(zone)) {
    formats.set(
      zone,
      new Intl.DateTimeFormat('en-US', {
        timeZone: zone, hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit',
      }),
    )
  }
  return formats.get(zone)
}

// A zone: { zone } or { offset } in minutes east of UTC.
function wallIn(ms, where) {
  if (where.zone) {
    const p = Object.fromEntries(formatter(where.zone).formatToParts(new Date(ms)).map((x) => [x.type, x.value]))
    return { y: +p.year, mo: +p.month, d: +p.day, h: +p.hour % 24, mi: +p.minute, s: +p.second }
  }
  const d = new Date(ms + where.offset * 60000)
  return { y: d.getUTCFullYear(), mo: d.getUTCMonth() + 1, d: d.getUTCDate(), h: d.getUTCHours(), mi: d.getUTCMinutes(), s: d.getUTCSeconds() }
}

const asUtc = (w) => Date.UTC(w.y, w.mo - 1, w.d, w.h, w.mi, w.s)

// The moment at which the clock of `where` shows `wall`. Around a change of
// offset the earlier reading wins, as the C library does for local times.
function momentOf(wall, where) {
  if (!where.zone) return asUtc(wall) - where.offset * 60000
  const guess = asUtc(wall)
  let ms = guess
  for (let i = 0; i < 3; i++) ms = guess - (asUtc(wallIn(ms, where)) - ms)
  return ms
}

const panelWhere = () => panelClock.value ?? { zone: displayZone.value }
const displayWhere = () => ({ zone: displayZone.value })

// Wall-clock fields of a panel time in the display zone.
export function panelToDisplay(wall) {
  return wallIn(momentOf(wall, panelWhere()), displayWhere())
}

// The moment (milliseconds) of a panel time.
export function panelMoment(wall) {
  return momentOf(wall, panelWhere())
}

// Wall-clock fields of a moment in the display zone.
export function momentToDisplay(ms) {
  return wallIn(ms, displayWhere())
}

// A display-zone wall clock as the panel's wall clock.
export function displayToPanel(wall) {
  return wallIn(momentOf(wall, displayWhere()), panelWhere())
}

// "UTC+8", "UTC-3:30", "UTC" for the display zone now.
export function zoneOffsetLabel(zone = displayZone.value, ms = Date.now()) {
  const minutes = Math.round((asUtc(wallIn(ms, { zone })) - Math.floor(ms / 1000) * 1000) / 60000)
  if (!minutes) return 'UTC'
  const sign = minutes > 0 ? '+' : '-'
  const abs = Math.abs(minutes)
  return `UTC${sign}${Math.floor(abs / 60)}${abs % 60 ? `:${String(abs % 60).padStart(2, '0')}` : ''}`
}

// "Asia/Shanghai UTC+8", or "UTC" alone.
export function zoneTitle(zone = displayZone.value) {
  const offset = zoneOffsetLabel(zone)
  return zone === offset ? zone : `${zone} ${offset}`
}

export function zoneNames() {
  const names = typeof Intl.supportedValuesOf === 'function' ? Intl.supportedValuesOf('timeZone') : []
  return [...new Set([browserZone(), ...(panelClock.value?.zone ? [panelClock.value.zone] : []), 'UTC', ...names])]
}
