// Bytes and times of the first visit: the login page, then the dashboard
// after signing in, in headless Chromium with an empty cache. Run by
// bench/first_paint.sh against a panel on VELMORA_URL; prints figures and
// asserts nothing.
import { chromium } from 'playwright-core'

const baseUrl = process.env.VELMORA_URL ?? 'http://127.0.0.1:8800'
const password = process.env.VELMORA_PASSWORD
const runs = Number(process.env.RUNS ?? 3)

// Chromium DevTools' "Fast 3G" profile.
const fast3g = { offline: false, latency: 562.5, downloadThroughput: 180000, uploadThroughput: 84375 }

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--disable-background-networking'],
})

async function visit(throttle) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN' })
  const page = await context.newPage()
  const cdp = await context.newCDPSession(page)
  await cdp.send('Network.enable')
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: false })
  if (throttle) await cdp.send('Network.emulateNetworkConditions', fast3g)

  // Bytes per response by phase, the page's own files apart from the API's
  // answers: the bodies as sent (compressed), and the headers beside them.
  const bytes = { login: 0, dashboard: 0, api: 0 }
  const headers = { login: 0, dashboard: 0, api: 0 }
  const files = { login: 0, dashboard: 0, api: 0 }
  let phase = 'login'
  const pending = []
  page.on('requestfinished', (request) => {
    const key = new URL(request.url()).pathname.startsWith('/api/') ? 'api' : phase
    files[key] += 1
    pending.push(
      request.sizes().then((sizes) => {
        bytes[key] += sizes.responseBodySize
        headers[key] += sizes.responseHeadersSize
      }),
    )
  })

  const start = Date.now()
  await page.goto(baseUrl + '/login', { waitUntil: 'commit' })
  await page.locator('input[type=password]').waitFor()
  const loginReady = Date.now() - start
  const paints = await page.evaluate(() =>
    Object.fromEntries(performance.getEntriesByType('paint').map((entry) => [entry.name, Math.round(entry.startTime)])),
  )
  await page.waitForLoadState('networkidle')

  phase = 'dashboard'
  const signIn = Date.now()
  await page.locator('input[type=password]').fill(password)
  await page.getByRole('button', { name: '登录' }).click()
  await page.locator('.n-statistic').first().waitFor()
  const dashboardReady = Date.now() - signIn
  await page.waitForLoadState('networkidle')
  await page.waitForTimeout(throttle ? 3000 : 500) // late chunks (the chart)
  await Promise.all(pending)
  await context.close()
  return {
    firstPaint: paints['first-paint'],
    firstContentfulPaint: paints['first-contentful-paint'],
    loginReady,
    dashboardReady,
    bytes,
    headers,
    files,
  }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.floor(sorted.length / 2)]
}

const kb = (n) => `${(n / 1024).toFixed(1)} KB`
const plain = await visit(false)
const { bytes, headers, files } = plain
console.log(`page files, login page:           ${kb(bytes.login)} compressed in ${files.login} responses (+ ${kb(headers.login)} of headers)`)
console.log(`page files, then the dashboard:   ${kb(bytes.dashboard)} compressed in ${files.dashboard} responses (+ ${kb(headers.dashboard)} of headers)`)
console.log(`page files, both:                 ${kb(bytes.login + bytes.dashboard)} compressed (${kb(bytes.login + bytes.dashboard + headers.login + headers.dashboard)} with headers)`)
console.log(`API answers on the way:           ${kb(bytes.api)} in ${files.api} responses`)

const throttled = []
for (let i = 0; i < runs; i++) throttled.push(await visit(true))
const pick = (key) => median(throttled.map((run) => run[key]))
console.log(`Fast 3G (562.5 ms latency, 1.44 Mbit/s), medians of ${runs} cold visits:`)
console.log(`  first paint:                    ${pick('firstPaint')} ms`)
console.log(`  first contentful paint:         ${pick('firstContentfulPaint')} ms`)
console.log(`  login form ready:               ${pick('loginReady')} ms`)
console.log(`  dashboard ready after sign-in:  ${pick('dashboardReady')} ms`)
await browser.close()
