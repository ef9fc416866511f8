// One clock: the browser in Shanghai, the panel in UTC (run.sh). Times are
// shown and picked in the display zone named in the header, sent on the
// panel's clock, and an expiry is picked at the end of its day or moved on
// by whole months.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { callApi, dialog, field, launchBrowser, newPage, openPage, row, screenshot, signIn } from './browser.js'

let browser
let page

beforeAll(async () => {
  browser = await launchBrowser()
  page = await newPage(browser, { timezoneId: 'Asia/Shanghai' })
  await signIn(page)
})

afterEach(async ({ task }) => {
  if (task.result?.state === 'fail') await screenshot(page, `failed-clock-${task.name.slice(0, 40)}`).catch(() => {})
})

afterAll(async () => {
  await browser?.close()
})

async function stored(name) {
  const answer = await (await callApi(page, 'GET', `/customers?keyword=${encodeURIComponent(name)}`)).json()
  return answer.items[0]
}

const pad = (n) => String(n).padStart(2, '0')

describe('one clock', () => {
  it('names the display zone, sends a picked time on the panel clock and shows it back in the display zone', async () => {
    await openPage(page, '/customers')
    await expect.poll(() => page.locator('.zone-button').innerText()).toBe('Asia/Shanghai UTC+8')
    expect((await (await callApi(page, 'GET', '/system/clock')).json()).zone).toBe('UTC')

    await page.getByRole('button', { name: '新建客户' }).click()
    const form = dialog(page, '新建客户')
    await field(form, '客户名称').fill('时区客户')
    await field(form, '到期时间').fill('2027-01-15 15:07:00')
    await field(form, '到期时间').press('Tab')
    await form.getByRole('button', { name: '保存' }).click()
    await form.waitFor({ state: 'hidden' })

    // 15:07 in Shanghai is 07:07 on the panel's UTC clock.
    expect((await stored('时区客户')).expire_at).toBe('2027-01-15T07:07:00')
    await expect.poll(() => row(page, '时区客户').textContent()).toContain('2027-01-15 15:07:00')

    // Another display zone: the same moment, read there.
    await page.locator('.zone-button').click()
    const zones = dialog(page, '显示时区')
    await zones.locator('.zone-select').click()
    await zones.locator('.zone-select input').fill('Asia/Tokyo')
    await page.locator('.n-base-select-option', { hasText: 'Asia/Tokyo' }).first().click()
    await expect.poll(() => page.locator('.zone-button').innerText()).toBe('Asia/Tokyo UTC+9')
    await expect.poll(() => row(page, '时区客户').textContent()).toContain('2027-01-15 16:07:00')
    await screenshot(page, 'clock-tokyo')

    // The choice stays with the browser; back to Shanghai.
    await page.reload()
    await expect.poll(() => page.locator('.zone-button').innerText()).toBe('Asia/Tokyo UTC+9')
    await page.evaluate(() => localStorage.removeItem('velmora_display_zone'))
    await page.reload()
    await expect.poll(() => page.locator('.zone-button').innerText()).toBe('Asia/Shanghai UTC+8')
  })

  it('moves an expiry on by months from the current one, at the end of the day', async () => {
    await openPage(page, '/customers')
    await row(page, '时区客户').getByRole('button', { name: '编辑' }).click()
    const form = dialog(page, '编辑客户')
    const expiry = field(form, '到期时间')
    await expect(expiry.inputValue()).resolves.toBe('2027-01-15 15:07:00')
    await form.getByRole('button', { name: '+1月' }).click()
    await expect.poll(() => expiry.inputValue()).toBe('2027-02-15 15:07:00')
    await form.getByRole('button', { name: '+1年' }).click()
    await expect.poll(() => expiry.inputValue()).toBe('2028-02-15 15:07:00')
    await screenshot(page, 'expiry-extend')

    // Without an expiry, months count from the end of today.
    await form.locator('.n-date-picker').hover()
    await form.locator('.n-date-picker .n-base-clear').click()
    await expect.poll(() => expiry.inputValue()).toBe('')
    await form.getByRole('button', { name: '+3月' }).click()
    // Today in Shanghai, three months on (the last day of a shorter month).
    const shanghai = await page.evaluate(() => {
      const d = new Date()
      return [d.getFullYear(), d.getMonth(), d.getDate()]
    })
    const end = new Date(Date.UTC(shanghai[0], shanghai[1] + 3, 1))
    const lastDay = new Date(Date.UTC(end.getUTCFullYear(), end.getUTCMonth() + 1, 0)).getUTCDate()
    const day = Math.min(shanghai[2], lastDay)
    await expect.poll(() => expiry.inputValue()).toBe(`${end.getUTCFullYear()}-${pad(end.getUTCMonth() + 1)}-${pad(day)} 23:59:59`)

    // A date picked in the calendar ends its day.
    await expiry.click()
    await page.locator('.n-date-panel-date:not(.n-date-panel-date--excluded)', { hasText: /^28$/ }).first().click()
    await expect.poll(() => expiry.inputValue()).toMatch(/-28 23:59:59$/)
    // Escape closes the calendar and, with it open or not, the dialog.
    await page.keyboard.press('Escape')
    if (await form.isVisible()) await page.keyboard.press('Escape')
    await form.waitFor({ state: 'hidden' })
  })
})
