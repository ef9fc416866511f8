// The operator's account in the browser: two-factor sign-in set up from the
// QR code's secret, a login with a one-time code and one with a recovery
// code, the other logins ended, and the second factor turned off again (the
// files after this one sign in with the password alone).
import { createHmac } from 'node:crypto'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { baseUrl, callApi, confirmDialog, dialog, expectMessage, field, launchBrowser, newPage, openPage, screenshot, signIn } from './browser.js'

const password = process.env.VELMORA_PASSWORD
const phone = { width: 390, height: 844 }

let browser
let page
let secret = ''
let recoveryCodes = []
let lastStep = -1

// RFC 6238 as authenticator apps do it, written here apart from the panel's.
function base32Bytes(text) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567'
  let bits = ''
  for (const c of text.replace(/[\s=]/g, '').toUpperCase()) bits += alphabet.indexOf(c).toString(2).padStart(5, '0')
  const bytes = []
  for (let i = 0; i + 8 <= bits.length; i += 8) bytes.push(parseInt(bits.slice(i, i + 8), 2))
  return Buffer.from(bytes)
}

function codeAt(step) {
  const counter = Buffer.alloc(8)
  counter.writeBigUInt64BE(BigInt(step))
  const mac = createHmac('sha1', base32Bytes(secret)).update(counter).digest()
  const offset = mac[mac.length - 1] & 0x0f
  return String((mac.readUInt32BE(offset) & 0x7fffffff) % 1000000).padStart(6, '0')
}

// A code the panel has not seen used: the current step's, or the next one
// when that was used already (each is accepted once, one step either side).
// Two are needed in all; further logins take recovery codes.
function freshCode() {
  lastStep = Math.max(Math.floor(Date.now() / 30000), lastStep + 1)
  return codeAt(lastStep)
}

// A code the panel refuses: the current one with every digit changed.
function wrongCode() {
  return [...codeAt(Math.floor(Date.now() / 30000))].map((d) => (Number(d) + 5) % 10).join('')
}

beforeAll(async () => {
  expect(password, 'VELMORA_PASSWORD is set by run.sh').toBeTruthy()
  browser = await launchBrowser()
  page = await newPage(browser)
  await signIn(page)
})

afterEach(async ({ task }) => {
  if (task.result?.state === 'fail') await screenshot(page, `failed-account-${task.name.slice(0, 40)}`).catch(() => {})
})

// Whatever failed, the panel is left with the password alone.
afterAll(async () => {
  const state = await callApi(page, 'GET', '/auth/2fa').then((r) => r.json()).catch(() => null)
  if (state?.enabled && recoveryCodes.length) {
    await callApi(page, 'POST', '/auth/2fa/disable', { password, recovery_code: recoveryCodes.at(-1) }).catch(() => {})
  }
  await browser?.close()
})

// A fresh browser window at the login page, at `viewport`.
async function loginPage(viewport) {
  const other = await newPage(browser, viewport ? { viewport } : {})
  await other.goto(baseUrl + '/login')
  await other.locator('input[type="password"]').fill(password)
  await other.getByRole('button', { name: '登录' }).click()
  await other.locator('#login-code').waitFor()
  return other
}

describe.sequential('two-factor sign-in', () => {
  it('sets it up from the QR code\'s secret, refuses a wrong code and shows the recovery codes once', async () => {
    await openPage(page, '/account')
    await page.getByText('未开启').waitFor()
    await page.getByRole('button', { name: '开启两步验证' }).click()
    await page.locator('.n-qr-code canvas').waitFor()
    secret = (await page.locator('#totp-secret').innerText()).replace(/\s/g, '')
    expect(secret).toMatch(/^[A-Z2-7]{32}$/)
    await screenshot(page, 'account-2fa-setup')

    const code = page.locator('#totp-code')
    await code.fill(wrongCode())
    await page.getByRole('button', { name: '确认开启' }).click()
    await page.getByText('验证码错误').waitFor()

    await code.fill(freshCode())
    await page.getByRole('button', { name: '确认开启' }).click()
    const shown = page.locator('ol.codes li')
    await expect.poll(() => shown.count()).toBe(10)
    recoveryCodes = await shown.allInnerTexts()
    for (const c of recoveryCodes) expect(c).toMatch(/^[a-z2-7]{4}(-[a-z2-7]{4}){3}$/)
    await screenshot(page, 'account-2fa-recovery-codes')
    await page.getByRole('button', { name: '复制恢复码' }).click()
    await expectMessage(page, '复制成功')
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(recoveryCodes.join('\n'))

    await page.getByRole('button', { name: '我已保存' }).click()
    await page.getByText('已开启').waitFor()
    await page.getByText('剩余恢复码 10 个').waitFor()
    expect(await page.locator('ol.codes').count()).toBe(0)
    // Not shown again on a later visit.
    await openPage(page, '/account')
    await page.getByText('剩余恢复码 10 个').waitFor()
    expect(await page.getByText(recoveryCodes[0]).count()).toBe(0)
  })

  it('asks for the code after the password, on a phone too, and then signs in', async () => {
    const other = await loginPage(phone)
    await other.getByText('请输入两步验证码').waitFor()
    await screenshot(other, 'login-code-phone')
    await other.locator('#login-code').fill(wrongCode())
    await other.getByRole('button', { name: '登录' }).click()
    await other.getByText('验证码错误或已使用').waitFor()
    await other.locator('#login-code').fill(freshCode())
    await other.getByRole('button', { name: '登录' }).click()
    await other.waitForURL((url) => url.pathname === '/dashboard')
    await other.context().close()
  })

  it('takes a recovery code instead, once', async () => {
    const other = await loginPage()
    await other.getByRole('button', { name: '无法使用验证器？改用恢复码' }).click()
    await other.locator('#login-code').fill(recoveryCodes[0].toUpperCase())
    await other.getByRole('button', { name: '登录' }).click()
    await other.waitForURL((url) => url.pathname === '/dashboard')
    await expectMessage(other, '已使用恢复码登录，剩余 9 个恢复码')
    await other.context().close()

    const again = await loginPage()
    await again.getByRole('button', { name: '无法使用验证器？改用恢复码' }).click()
    await again.locator('#login-code').fill(recoveryCodes[0])
    await again.getByRole('button', { name: '登录' }).click()
    await again.getByText('验证码错误或已使用').waitFor()
    await again.context().close()
  })

  it('ends the other logins and keeps this one', async () => {
    const other = await loginPage()
    await other.getByRole('button', { name: '无法使用验证器？改用恢复码' }).click()
    await other.locator('#login-code').fill(recoveryCodes[2])
    await other.getByRole('button', { name: '登录' }).click()
    await other.waitForURL((url) => url.pathname === '/dashboard')

    await openPage(page, '/account')
    await page.getByRole('button', { name: '退出其他登录' }).click()
    await confirmDialog(page)
    await expectMessage(page, '已退出其他登录')

    await other.goto(baseUrl + '/servers')
    await other.waitForURL(/\/login/)
    await other.getByRole('status').filter({ hasText: '登录已过期，请重新登录' }).waitFor()
    await screenshot(other, 'login-session-ended')
    await other.context().close()

    await openPage(page, '/customers')
    expect(page.url()).toBe(baseUrl + '/customers')
    expect((await callApi(page, 'GET', '/auth/me')).status).toBe(200)
  })

  it('turns it off with the password and a recovery code, after which the password alone signs in', async () => {
    await openPage(page, '/account')
    await page.getByRole('button', { name: '关闭两步验证' }).click()
    const form = dialog(page, '关闭两步验证')
    await field(form, '当前密码').fill(password)
    await form.getByRole('button', { name: '改用恢复码' }).click()
    await field(form, '恢复码').fill(recoveryCodes[1])
    await screenshot(page, 'account-2fa-disable')
    await form.getByRole('button', { name: '关闭' }).click()
    await expectMessage(page, '两步验证已关闭')
    await page.getByRole('button', { name: '开启两步验证' }).waitFor()

    const other = await newPage(browser)
    await signIn(other)
    await other.context().close()
  })

  it('shows the page on a phone with nothing past the edges', async () => {
    const small = await newPage(browser, { viewport: phone })
    await signIn(small)
    await openPage(small, '/account')
    await small.getByRole('button', { name: '开启两步验证' }).click()
    await small.locator('.n-qr-code canvas').waitFor()
    await screenshot(small, 'account-2fa-setup-phone')
    const width = await small.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth)
    expect(width).toBe(0)
    await small.context().close()
  })
})
