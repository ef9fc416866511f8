// Headless Chromium from the system (no browser download), driven by
// playwright-core, and the few ways the tests look at Naive UI pages.
import { mkdirSync } from 'node:fs'
import { createServer } from 'node:net'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { expect } from 'vitest'

export const baseUrl = process.env.VELMORA_URL ?? 'http://127.0.0.1:8800'

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      // Containers often have a small /dev/shm.
      '--disable-dev-shm-usage',
    ],
  })
}

// `options` of the browser context beside the usual ones (a time zone...).
export async function newPage(browser, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN', ...options })
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: baseUrl })
  const page = await context.newPage()
  page.setDefaultTimeout(30000)
  page.on('console', (message) => {
    if (/Content Security Policy/i.test(message.text())) policyViolations.push(message.text())
  })
  return page
}

// What the browser refused under the panel's Content-Security-Policy, on
// every page made by newPage: the built app must run with none.
const policyViolations = []

// The page's security headers, and no refusal so far on any page.
export async function expectPagePolicy(page) {
  const headers = (await page.goto(baseUrl + '/dashboard')).headers()
  expect(headers['content-security-policy']).toContain("frame-ancestors 'none'")
  expect(headers['x-content-type-options']).toBe('nosniff')
  expect(policyViolations).toEqual([])
}

// A screenshot of the whole page, kept when VELMORA_SCREENSHOTS names a folder.
export async function screenshot(page, name) {
  const dir = process.env.VELMORA_SCREENSHOTS
  if (!dir) return
  mkdirSync(dir, { recursive: true })
  await page.waitForTimeout(300) // let transitions settle
  await page.screenshot({ path: join(dir, `${name}.png`) })
}

// The open dialog whose title is `title`.
export function dialog(page, title) {
  return page.locator('.n-modal, .n-drawer').filter({ has: page.getByText(title, { exact: true }) }).last()
}

// The input (or text area) of the form item labelled `label` inside `scope`.
export function field(scope, label) {
  return formItem(scope, label).locator('input, textarea').first()
}

// The form item labelled `label` inside `scope` (a page or a locator).
function formItem(scope, label) {
  const page = 'page' in scope ? scope.page() : scope
  return scope.locator('.n-form-item').filter({ has: page.locator('.n-form-item-label__text', { hasText: new RegExp(`^${label}$`) }) })
}

// Picks `option` in the select of the form item labelled `label`, or in the
// select locator given instead of a label.
export async function choose(scope, labelOrSelect, option) {
  const select = typeof labelOrSelect === 'string' ? formItem(scope, labelOrSelect).locator('.n-base-selection') : labelOrSelect
  await select.click()
  const page = 'page' in scope ? scope.page() : scope
  await page.locator('.n-base-select-option', { hasText: option }).first().click()
}

// Waits for a message (toast) containing `text`.
export async function expectMessage(page, text) {
  await page.locator('.n-message', { hasText: text }).first().waitFor()
}

// A dialog that has finished appearing: one clicked while its entrance
// still runs (a slow machine) may stay open.
export async function settledDialog(page) {
  const open = page.locator('.n-dialog:not([class*="-transition-enter"])')
  await open.waitFor()
  return open
}

export async function confirmDialog(page) {
  await (await settledDialog(page)).getByRole('button', { name: '确定' }).click()
}

// The row of the main table that contains `text`.
export function row(page, text) {
  return page.locator('.n-data-table-tr', { hasText: text }).first()
}

// Opens a page of the panel and waits for its layout.
export async function openPage(page, path) {
  await page.goto(baseUrl + path)
  await page.locator('.n-layout-header').waitFor()
}

// Signs `page` in with the password run.sh gave the panel.
export async function signIn(page) {
  await page.goto(baseUrl + '/login')
  await page.locator('input[type="password"]').fill(process.env.VELMORA_PASSWORD)
  await page.getByRole('button', { name: '登录' }).click()
  await page.waitForURL((url) => !url.pathname.startsWith('/login'))
}

// A call of the panel's API with the token of `page`, for setting the scene
// and for looking behind the page.
export async function callApi(page, method, path, body) {
  const token = await page.evaluate(() => localStorage.getItem('velmora_token'))
  const headers = { Authorization: `Bearer ${token}` }
  if (body) headers['Content-Type'] = 'application/json'
  return fetch(baseUrl + '/api' + path, { method, headers, body: body && JSON.stringify(body) })
}

// Creates a record through the API and answers its id.
export async function createRecord(page, path, body) {
  const answer = await callApi(page, 'POST', path, body)
  expect(answer.status, `POST ${path}: ${await answer.clone().text()}`).toBe(200)
  return (await answer.json()).id
}

// A loopback port that nothing listens on.
export function closedPort() {
  return new Promise((resolve, reject) => {
    const server = createServer()
    server.on('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
  })
}
