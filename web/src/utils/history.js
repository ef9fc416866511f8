// A daily traffic history as a chart draws it: every day from the answer's
// "from" to its "to" (the panel's days, whatever the browser's time zone),
// days with nothing counted as 0.

// 'YYYY-MM-DD' to Unix seconds of that date's midnight in UTC, and back.
const toUtcSeconds = (day) => Date.UTC(Number(day.slice(0, 4)), Number(day.slice(5, 7)) - 1, Number(day.slice(8, 10))) / 1000
const toDay = (seconds) => new Date(seconds * 1000).toISOString().slice(0, 10)

// answer: a history route's answer with step "day". Gives { labels, x, up,
// down }: x as UTC midnights, for a chart drawn in UTC.
export function fillPeriods(answer) {
  const byDay = new Map(answer.points.map((p) => [p.period, p]))
  const out = { labels: [], x: [], up: [], down: [] }
  const last = toUtcSeconds(answer.to)
  for (let t = toUtcSeconds(answer.from); t <= last; t += 86400) {
    const day = toDay(t)
    out.labels.push(day)
    out.x.push(t)
    out.up.push(byDay.get(day)?.up ?? 0)
    out.down.push(byDay.get(day)?.down ?? 0)
  }
  return out
}
