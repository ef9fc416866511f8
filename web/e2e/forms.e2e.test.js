// What the operator types is checked at the field: values the panel would
// refuse or would take although they cannot be meant are refused before
// sending, nothing is clamped to a bound, and the panel's own refusals of a
// field's value appear at that field rather than in a message.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import {
  callApi as callApiOf, createRecord, dialog, field, launchBrowser, newPage, openPage, screenshot, signIn,
} from './browser.js'

let browser
let page
const callApi = (method, path, body) => callApiOf(page, method, path, body)

beforeAll(async () => {
  browser = await launchBrowser()
  page = await newPage(browser)
  await signIn(page)
})

afterEach(async ({ task }) => {
  if (task.result?.state === 'fail') await screenshot(page, `failed-forms-${task.name.slice(0, 40)}`).catch(() => {})
})

afterAll(async () => {
  await browser?.close()
})

const visit = (path) => openPage(page, path)

// The feedback under the field labelled `label` of `scope`.
function feedback(scope, label) {
  return scope
    .locator('.n-form-item', { has: page.locator('.n-form-item-label__text', { hasText: new RegExp(`^${label}$`) }) })
    .locator('.n-form-item-feedback-wrapper')
}

// Counts the requests that leave the page for `path` while `work` runs.
async function requestsTo(path, work) {
  let count = 0
  const seen = (request) => {
    if (new URL(request.url()).pathname === '/api' + path && request.method() !== 'GET') count++
  }
  page.on('request', seen)
  try {
    await work()
    await page.waitForTimeout(300)
  } finally {
    page.off('request', seen)
  }
  return count
}

async function total(path) {
  return (await (await callApi('GET', `${path}?page_size=1`)).json()).total
}

describe('values refused at their field before sending', () => {
  // [page, button, dialog title, [label, typed, expected feedback]...]
  const cases = [
    ['/customers', '新建客户', '新建客户', [['客户名称', '   ', '请输入客户名称']]],
    ['/servers', '添加服务器', '添加服务器', [['名称', '   ', '请输入名称'], ['IP地址', 'not-an-ip!!', 'IP地址格式不正确'], ['SSH端口', '99999', 'SSH端口须在 1–65535 之间']]],
    ['/socks5', '添加SK5', '添加SK5', [['IP地址', 'not-an-ip!!', 'IP地址格式不正确'], ['端口', '0', '端口须在 1–65535 之间']]],
    ['/domains', '添加域名', '添加域名', [['域名', 'https://Www.Example.com/ path', '不要带 http:// 或 https://']]],
  ]
  it.each(cases)('%s refuses what cannot be meant', async (path, button, title, fields) => {
    await visit(path)
    const before = await total(path)
    await page.getByRole('button', { name: button, exact: true }).click()
    const form = dialog(page, title)
    for (const [label, typed] of fields) {
      await field(form, label).fill(typed)
      await field(form, label).blur()
    }
    const sent = await requestsTo(path, () => form.getByRole('button', { name: '保存' }).click())
    for (const [label, typed, expected] of fields) {
      await expect.poll(() => feedback(form, label).innerText()).toContain(expected)
      // Nothing was changed to the nearest bound.
      expect(await field(form, label).inputValue()).toBe(typed)
    }
    await screenshot(page, `refused${path.replace('/', '-')}`)
    expect(sent).toBe(0)
    expect(await total(path)).toBe(before)
    await form.getByRole('button', { name: '取消' }).click()
  })

  it('refuses a log clean-up beyond its bounds instead of cleaning up to the bound', async () => {
    await visit('/logs')
    const days = page.locator('.n-input-number', { hasText: '天前' }).locator('input')
    await days.fill('999')
    await days.blur()
    expect(await days.inputValue()).toBe('999')
    await expect.poll(() => page.getByRole('button', { name: '清理旧日志' }).isDisabled()).toBe(true)
    await days.fill('30')
    await expect.poll(() => page.getByRole('button', { name: '清理旧日志' }).isDisabled()).toBe(false)
  })
})

describe("the panel's refusals at their field", () => {
  it('a domain is stored trimmed and in lower case, and a second one is refused at the field', async () => {
    await visit('/domains')
    await page.getByRole('button', { name: '添加域名' }).click()
    let form = dialog(page, '添加域名')
    await field(form, '域名').fill('  Relay-Field.Example.COM ')
    await form.getByRole('button', { name: '保存' }).click()
    await form.waitFor({ state: 'hidden' })
    const stored = (await (await callApi('GET', '/domains?keyword=relay-field')).json()).items
    expect(stored.map((d) => d.domain)).toEqual(['relay-field.example.com'])

    await page.getByRole('button', { name: '添加域名' }).click()
    form = dialog(page, '添加域名')
    await field(form, '域名').fill('relay-field.example.com')
    await form.getByRole('button', { name: '保存' }).click()
    await expect.poll(() => feedback(form, '域名').innerText()).toContain('域名已存在')
    expect(await page.locator('.n-message', { hasText: '域名已存在' }).count()).toBe(0)
    // Typing again clears the refusal.
    await field(form, '域名').fill('relay-field2.example.com')
    await expect.poll(() => feedback(form, '域名').innerText()).not.toContain('域名已存在')
    await form.getByRole('button', { name: '取消' }).click()
  })

  it('a wrong current password is shown at its field', async () => {
    await visit('/dashboard')
    await page.getByRole('button', { name: '修改密码' }).first().click()
    const form = dialog(page, '修改密码')
    await field(form, '当前密码').fill('not-the-password')
    await field(form, '新密码').fill('another-secret-1')
    await field(form, '确认新密码').fill('another-secret-1')
    await form.getByRole('button', { name: '保存' }).click()
    await expect.poll(() => feedback(form, '当前密码').innerText()).toContain('当前密码错误')
    expect(await page.locator('.n-message', { hasText: '当前密码错误' }).count()).toBe(0)
    await form.getByRole('button', { name: '取消' }).click()
  })
})

describe('SK5 batch import', () => {
  it('flags lines that repeat a stored proxy or an earlier line and leaves them unticked', async () => {
    await createRecord(page, '/socks5', { ip: '198.51.100.61', port: 1080, username: 'dup', password: 'x' })
    await visit('/socks5')
    await page.getByRole('button', { name: '批量导入' }).click()
    const form = dialog(page, '批量导入SK5')
    await form.locator('textarea').fill(
      ['198.51.100.61:1080:dup:x', '198.51.100.61:1080:other:x', '198.51.100.62:1080', '198.51.100.62:1080'].join('\n'),
    )
    await form.getByRole('button', { name: '解析预览' }).click()
    await form.locator('.repeats').waitFor()
    expect(await form.locator('.repeats').innerText()).toContain('2 条')
    const rows = form.locator('.n-data-table-tbody .n-data-table-tr')
    await expect.poll(() => rows.count()).toBe(4)
    const states = await rows.evaluateAll((trs) => trs.map((tr) => tr.lastElementChild.innerText.trim()))
    expect(states).toEqual(['已存在', '新', '新', '重复行'])
    await screenshot(page, 'socks5-import-repeats')
    await form.getByRole('button', { name: /导入选中（2）/ }).click()
    await form.waitFor({ state: 'hidden' })
    const stored = (await (await callApi('GET', '/socks5?keyword=198.51.100.6&page_size=100')).json()).items
    expect(stored.map((p) => `${p.ip}:${p.port}:${p.username ?? ''}`).sort()).toEqual([
      '198.51.100.61:1080:dup',
      '198.51.100.61:1080:other',
      '198.51.100.62:1080:',
    ])
  })
})

describe('the paste box of a server', () => {
  it('reads full-width colons and "IP地址", its own example, and replaces what a paste filled', async () => {
    await visit('/servers')
    await page.getByRole('button', { name: '添加服务器' }).click()
    const form = dialog(page, '添加服务器')
    const box = field(form, '粘贴识别')
    // Each paste is done when its own answer has filled the form: an earlier
    // paste's 识别成功 may still be on screen.
    const paste = async (text, ip) => {
      await box.fill(text)
      await form.getByRole('button', { name: '识别' }).click()
      await expect.poll(() => field(form, 'IP地址').inputValue()).toBe(ip)
    }

    await paste('IP地址：203.0.113.10\nSSH端口：2222\n用户名：admin\n密码：Zz9secret', '203.0.113.10')
    expect(await field(form, 'SSH端口').inputValue()).toBe('2222')
    expect(await field(form, 'SSH用户').inputValue()).toBe('admin')
    expect(await field(form, '名称').inputValue()).toBe('203.0.113.10')

    // The example in the box reads as it parses (the same address: cleared
    // first, so that the answer shows).
    const example = (await box.getAttribute('placeholder')).replace(/^.*例如\s*/, '')
    await field(form, 'IP地址').fill('')
    await paste(example, '203.0.113.10')
    expect(await field(form, 'SSH端口').inputValue()).toBe('22')
    expect(await field(form, 'SSH用户').inputValue()).toBe('root')
    expect(await field(form, 'SSH密码').inputValue()).toBe('Abc12345')

    // A second paste replaces the name the first one filled in...
    await paste('IP: 198.51.100.9', '198.51.100.9')
    expect(await field(form, '名称').inputValue()).toBe('198.51.100.9')
    // ...but not one the operator typed.
    await field(form, '名称').fill('东京一号')
    await paste('IP: 198.51.100.10', '198.51.100.10')
    expect(await field(form, '名称').inputValue()).toBe('东京一号')
    await form.getByRole('button', { name: '取消' }).click()
  })
})
