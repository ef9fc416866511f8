// The operator's day in the browser, against the real panel and a simulated
// relay server. The steps build on each other, so they run in order.
import { appendFileSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { toApiDateTime } from '../src/utils/format.js'
import {
  baseUrl, choose, confirmDialog, dialog, expectMessage, expectPagePolicy, field, launchBrowser, newPage, openPage, row, screenshot,
} from './browser.js'

const password = process.env.VELMORA_PASSWORD
const relay = { port: process.env.RELAY_PORT, password: process.env.RELAY_PASSWORD }

let browser
let page

beforeAll(async () => {
  expect(password, 'VELMORA_PASSWORD is set by run.sh').toBeTruthy()
  browser = await launchBrowser()
  page = await newPage(browser)
})

// What the page looked like when a step failed.
afterEach(async ({ task }) => {
  if (task.result?.state === 'fail') await screenshot(page, `failed-${task.name.slice(0, 40)}`).catch(() => {})
})

afterAll(async () => {
  await browser?.close()
})

const visit = (path) => openPage(page, path)

// A call of the panel's API with the browser's token, for setting the scene.
async function callApi(method, path, body) {
  const token = await page.evaluate(() => localStorage.getItem('velmora_token'))
  const headers = { Authorization: `Bearer ${token}` }
  if (body) headers['Content-Type'] = 'application/json'
  return fetch(baseUrl + '/api' + path, { method, headers, body: body && JSON.stringify(body) })
}

// A password change ends every earlier login, this page's too: the page
// goes on with the token the answer brings, as the panel's own dialog does.
async function adoptToken(answer) {
  const { access_token: token } = await answer.json()
  await page.evaluate((t) => localStorage.setItem('velmora_token', t), token)
}

describe.sequential('operator front-end', () => {
  it('sends a visitor to the login page, refuses a wrong password and logs in', async () => {
    await page.goto(baseUrl + '/customers')
    await page.waitForURL(/\/login\?redirect=/)
    await screenshot(page, 'login')
    const input = page.locator('input[type="password"]')
    await input.fill('not-the-password')
    await page.getByRole('button', { name: '登录' }).click()
    await page.getByText('密码错误').waitFor()

    await input.fill(password)
    await page.getByRole('button', { name: '登录' }).click()
    await page.waitForURL((url) => url.pathname === '/customers')
    expect(await page.evaluate(() => localStorage.getItem('velmora_token'))).toBeTruthy()
  })

  it('creates a customer, shows its subscription address with QR code, copies it and refreshes the token', async () => {
    await visit('/customers')
    await page.getByRole('button', { name: '新建客户' }).click()
    const form = dialog(page, '新建客户')
    await field(form, '客户名称').fill('星光传媒')
    await field(form, '联系方式').fill('tg:@starlight')
    await choose(form, '客户类型', '短视频')
    await form.getByRole('button', { name: '保存' }).click()
    await expectMessage(page, '客户已创建')
    const customer = row(page, '星光传媒')
    await expect(customer.textContent()).resolves.toContain('短视频')

    await customer.getByRole('button', { name: '订阅' }).click()
    const sub = dialog(page, '订阅地址')
    const address = sub.locator('input[readonly]').first()
    await expect.poll(() => address.inputValue()).toMatch(new RegExp(`^${baseUrl}/api/subscribe/c/[A-Za-z0-9_-]{32}$`))
    await sub.locator('.n-qr-code canvas').waitFor()
    await screenshot(page, 'customer-subscription')
    const before = await address.inputValue()
    await sub.getByRole('button', { name: '复制' }).first().click()
    await expectMessage(page, '复制成功')
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(before)
    // The explicit formats and the import buttons.
    await expect(sub.locator('input[readonly]').nth(1).inputValue()).resolves.toBe(`${before}?format=clash`)
    await expect(sub.locator('input[readonly]').nth(2).inputValue()).resolves.toBe(`${before}?format=singbox`)
    await expect(sub.getByRole('link', { name: '导入 Clash Verge' }).getAttribute('href')).resolves
      .toBe(`clash://install-config?url=${encodeURIComponent(`${before}?format=clash`)}&name=${encodeURIComponent('星光传媒')}`)
    await page.keyboard.press('Escape')
    // The list's column copies each address.
    await customer.getByRole('button', { name: 'Clash' }).click()
    await expectMessage(page, '复制成功')
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(`${before}?format=clash`)
    await customer.getByRole('button', { name: '订阅' }).click()

    await sub.getByRole('button', { name: '刷新订阅令牌' }).click()
    await confirmDialog(page)
    await expectMessage(page, '订阅令牌已刷新')
    await expect.poll(() => address.inputValue()).not.toBe(before)
    await page.keyboard.press('Escape')
    await screenshot(page, 'customers')
  })

  it('fills a server from pasted details, then tests it and reads its ports and system information', async () => {
    await visit('/servers')
    await page.getByRole('button', { name: '添加服务器' }).click()
    const form = dialog(page, '添加服务器')
    await field(form, '粘贴识别').fill(`IP: 127.0.0.1\n端口: ${relay.port}\n用户名: root\n密码: ${relay.password}`)
    await form.getByRole('button', { name: '识别' }).click()
    await expectMessage(page, '识别成功')
    await expect(field(form, 'SSH端口').inputValue()).resolves.toBe(String(relay.port))
    await expect(field(form, 'SSH密码').inputValue()).resolves.toBe(relay.password)
    await field(form, '名称').fill('东京中转1')
    await field(form, '地区').fill('日本')
    await form.getByRole('button', { name: '保存' }).click()
    await expectMessage(page, '服务器已添加')

    const server = row(page, '东京中转1')
    await server.getByRole('button', { name: '测试' }).click()
    await page.locator('.n-message--success-type', { hasText: '东京中转1' }).waitFor()
    await expect.poll(() => server.textContent()).toContain('在线')

    await server.getByRole('button', { name: '端口' }).click()
    const ports = dialog(page, '端口占用 - 东京中转1')
    await ports.getByText('推荐端口').waitFor()
    await expect(ports.textContent()).resolves.toMatch(/已占用 \d+ 个端口，推荐端口：\d+/)
    await page.keyboard.press('Escape')

    await server.getByRole('button', { name: '信息' }).click()
    const info = dialog(page, '系统信息 - 东京中转1')
    await info.getByText('relay-sim').waitFor()
    await screenshot(page, 'server-info')
    await page.keyboard.press('Escape')
    await screenshot(page, 'servers')
  })

  it('initialises a server with the chosen steps and shows each step\'s result', async () => {
    await visit('/servers')
    await row(page, '东京中转1').getByRole('button', { name: '初始化' }).click()
    const init = dialog(page, '初始化服务器 - 东京中转1')
    // Only the time zone and BBR: untick every other default step.
    for (const step of ['更新系统', '安装常用工具', '优化内核参数', '安装Xray']) {
      await init.locator('.n-checkbox', { hasText: step }).click()
    }
    await init.getByRole('button', { name: '开始初始化' }).click()
    await init.getByText(/执行结果：成功 \d+ 个，失败 \d+ 个/).waitFor()
    // Each step was a line of the live log as it started.
    const lines = init.locator('[data-task-log] .line')
    await expect.poll(() => lines.allTextContents()).toEqual([
      expect.stringMatching(/^\[\*\] 初始化步骤 1\/2: 设置时区\s*$/),
      expect.stringMatching(/^\[\*\] 初始化步骤 2\/2: 启用BBR加速\s*$/),
    ])
    const results = init.locator('.n-data-table-tbody .n-data-table-tr')
    await expect(results.count()).resolves.toBe(2)
    await expect(results.nth(0).textContent()).resolves.toContain('设置时区')
    await expect(results.nth(1).textContent()).resolves.toContain('启用BBR加速')
    await expectMessage(page, '东京中转1 初始化完成')
    await screenshot(page, 'server-init')
    await init.getByRole('button', { name: '关闭' }).click()
  })

  it('announces the end of an initialisation left for another page, and shows its outcome when the panel is opened again', async () => {
    await visit('/servers')
    await row(page, '东京中转1').getByRole('button', { name: '初始化' }).click()
    const init = dialog(page, '初始化服务器 - 东京中转1')
    await init.getByRole('button', { name: '开始初始化' }).click()
    await init.getByRole('button', { name: '关闭' }).click()
    await page.locator('.n-menu-item', { hasText: '客户管理' }).click()
    await page.waitForURL((url) => url.pathname === '/customers')
    await page.locator('.n-notification', { hasText: '初始化服务器: 东京中转1' }).waitFor({ timeout: 120000 })

    await page.reload()
    await page.getByRole('button', { name: '任务' }).click()
    const entry = page.locator('.task-drawer .task', { hasText: '初始化服务器: 东京中转1' }).first()
    await expect(entry.locator('.n-tag').first().textContent()).resolves.toMatch(/^(成功|失败)$/)
    await expect(entry.locator('.task-result').textContent()).resolves.toMatch(/^\s*成功 \d+ 个，失败 \d+ 个\s*$/)
    await screenshot(page, 'tasks-after-reload')
    await page.keyboard.press('Escape')
    await visit('/servers')
  })

  it('forgets a server\'s host key after confirmation', async () => {
    await row(page, '东京中转1').getByRole('button', { name: '更多' }).click()
    await page.locator('.n-dropdown-option', { hasText: '清除主机密钥' }).click()
    await confirmDialog(page)
    await expectMessage(page, '主机密钥已清除')
  })

  it('imports SK5 proxies after a preview that lists the lines it could not read, then tests one', async () => {
    await visit('/socks5')
    await page.getByRole('button', { name: '批量导入' }).click()
    const form = dialog(page, '批量导入SK5')
    await choose(form, '所属客户', '星光传媒')
    await field(form, 'SK5列表').fill('127.0.0.1:1:alice:secret\nnot a proxy\nsocks5://127.0.0.1:2')
    await form.getByRole('button', { name: '解析预览' }).click()
    await form.getByText('识别成功 2 条，失败 1 条').waitFor()
    await expect(form.locator('.n-alert').textContent()).resolves.toContain('not a proxy')
    await screenshot(page, 'socks5-import')
    await form.getByRole('button', { name: /导入选中/ }).click()
    await expectMessage(page, '已导入 2 个SK5')

    const proxy = row(page, '127.0.0.1:1')
    await expect(proxy.textContent()).resolves.toContain('alice')
    await proxy.getByRole('button', { name: '测试' }).click()
    await page.locator('.n-message--error-type', { hasText: '127.0.0.1:1' }).waitFor()
    await expect.poll(() => proxy.textContent()).toContain('不可用')
    // The same failure again replaces its message.
    await proxy.getByRole('button', { name: '测试' }).click()
    await expect.poll(() => proxy.getByRole('button', { name: '测试' }).isEnabled()).toBe(true)
    await page.waitForTimeout(500)
    await expect(page.locator('.n-message--error-type', { hasText: '127.0.0.1:1' }).count()).resolves.toBe(1)

    await proxy.getByRole('button', { name: 'IP质量' }).click()
    const quality = dialog(page, 'IP质量 - 127.0.0.1:1')
    await quality.getByText(/TikTok/).waitFor()
    // A proxy that could not be reached has no score, not a score of 0.
    await expect(quality.locator('.score-value').textContent()).resolves.toBe('未知')
    await screenshot(page, 'socks5-ip-quality')
    await page.keyboard.press('Escape')
    await screenshot(page, 'socks5')
  })

  it('adds a domain and shows the API error of a duplicate at its field', async () => {
    await visit('/domains')
    const form = dialog(page, '添加域名')
    for (const added of [true, false]) {
      await page.getByRole('button', { name: '添加域名' }).click()
      await field(form, '域名').fill('cdn.example.com')
      await form.getByRole('button', { name: '保存' }).click()
      if (added) await expectMessage(page, '域名已添加')
      else await form.locator('.n-form-item-feedback-wrapper', { hasText: '域名已存在' }).waitFor()
    }
    await page.keyboard.press('Escape')
    await expect(row(page, 'cdn.example.com').textContent()).resolves.toContain('无证书')
    // No TLS-WS node uses it yet: nothing to check the certificate on.
    await row(page, 'cdn.example.com').getByRole('button', { name: '证书' }).click()
    await expectMessage(page, '该域名没有 TLS-WS 节点')
    await screenshot(page, 'domains')
  })

  it('says at once that a server with nodes cannot be deleted, instead of asking first', async () => {
    await visit('/servers')
    const id = (await (await callApi('GET', '/servers?keyword=东京中转1')).json()).items[0].id
    const customer = (await (await callApi('GET', '/customers')).json()).items[0].id
    const proxy = (await (await callApi('GET', '/socks5')).json()).items[0].id
    // A node record on it (its deployment fails here; the record stays).
    await callApi('POST', '/nodes/deploy', { customer_id: customer, server_id: id, socks5_id: proxy, name: 'keeps-server' })
    await page.reload()
    await row(page, '东京中转1').getByRole('button', { name: '更多' }).click()
    await page.locator('.n-dropdown-option', { hasText: '删除' }).click()
    await page.locator('.n-dialog', { hasText: '服务器「东京中转1」上还有 1 个节点，请先删除这些节点。' }).waitFor()
    await expect(page.locator('.n-dialog').getByRole('button', { name: '确定' }).count()).resolves.toBe(0)
    await page.locator('.n-dialog').getByRole('button', { name: '知道了' }).click()
    const nodes = (await (await callApi('GET', '/nodes?keyword=keeps-server')).json()).items
    for (const n of nodes) expect((await callApi('DELETE', `/nodes/${n.id}`)).status).toBe(200)
  })

  it('asks before deleting and deletes only after confirmation', async () => {
    await visit('/domains')
    const domain = row(page, 'cdn.example.com')
    await domain.getByRole('button', { name: '删除' }).click()
    await page.locator('.n-dialog').getByRole('button', { name: '取消' }).click()
    await expect(domain.isVisible()).resolves.toBe(true)
    await domain.getByRole('button', { name: '删除' }).click()
    await confirmDialog(page)
    await expectMessage(page, '删除成功')
    await expect.poll(() => page.locator('.n-data-table-tr', { hasText: 'cdn.example.com' }).count()).toBe(0)
  })

  it('shows the dashboard figures, the customers about to expire, and alerts that lead to their objects', async () => {
    const inDays = (days) => toApiDateTime(Date.now() + days * 86400000 + 3600000)
    for (const [name, expire_at] of [['晨曦直播', inDays(3)], ['旧客户', inDays(-2)]]) {
      expect((await callApi('POST', '/customers', { name, expire_at })).status).toBe(200)
    }
    await visit('/dashboard')
    const card = (label) => page.locator('.n-statistic', { hasText: label })
    await expect.poll(() => card('客户').textContent()).toContain('3')
    await expect(page.locator('.expiring tr', { hasText: '晨曦直播' }).textContent()).resolves.toContain('3 天')
    await page.locator('.alert-item', { hasText: '旧客户 服务已于' }).waitFor()
    await expect.poll(() => card('在线服务器').textContent()).toMatch(/1\s*\/\s*1/)
    await expect.poll(() => card('可用SK5').textContent()).toMatch(/0\s*\/\s*2/)
    const alert = page.locator('.alert-item', { hasText: 'SK5不可用' }).first()
    await alert.waitFor()
    await screenshot(page, 'dashboard')
    await alert.click()
    await page.waitForURL(/\/socks5\?edit=\d+/)
    await dialog(page, '编辑SK5').waitFor()
  })

  it('reads a log file with a level filter, searches the logs and downloads a file', async () => {
    // Lines in the panel's own layout, so that the page has something to show.
    const logDir = join(process.env.VELMORA_BASE, '_internal', 'logs')
    appendFileSync(
      join(logDir, 'app.log'),
      [
        '2026-01-02 03:04:05 | INFO     | velmora | e2e:1 | 浏览器测试 普通行',
        '2026-01-02 03:04:06 | ERROR    | velmora | e2e:2 | 浏览器测试 错误行',
        '',
      ].join('\n'),
    )
    await visit('/logs')
    await page.locator('.n-data-table-tr', { hasText: 'app.log' }).getByRole('button', { name: '查看' }).click()
    const log = page.locator('pre.log')
    await expect.poll(() => log.textContent()).toContain('浏览器测试 普通行')
    await choose(page, page.locator('.n-base-selection', { hasText: '全部级别' }).first(), 'ERROR')
    await expect.poll(() => log.textContent()).not.toContain('普通行')
    await expect(log.textContent()).resolves.toContain('浏览器测试 错误行')
    await screenshot(page, 'logs')

    const download = page.waitForEvent('download')
    await page.locator('.n-tab-pane').getByRole('button', { name: '下载' }).click()
    const file = await download
    expect(file.suggestedFilename()).toBe('app.log')
    expect(readFileSync(await file.path(), 'utf8')).toContain('浏览器测试 普通行')

    await page.locator('.n-tabs-tab', { hasText: '搜索' }).click()
    await page.getByPlaceholder('关键字').fill('浏览器测试')
    await page.getByRole('button', { name: '搜索' }).click()
    await page.getByText('找到 2 条').waitFor()
    await expect(page.locator('.n-data-table-tr', { hasText: '错误行' }).textContent()).resolves.toContain('ERROR')
  })

  it('changes the password, which then logs in', async () => {
    await visit('/dashboard')
    await page.getByRole('button', { name: '修改密码' }).click()
    const form = dialog(page, '修改密码')
    await field(form, '当前密码').fill(password)
    await field(form, '新密码').fill('123')
    await field(form, '确认新密码').fill('123')
    await form.getByRole('button', { name: '保存' }).click()
    await form.getByText('新密码至少6位').first().waitFor()

    const next = `${password}-2`
    await field(form, '新密码').fill(next)
    await field(form, '确认新密码').fill(next)
    await form.getByRole('button', { name: '保存' }).click()
    await expectMessage(page, '密码修改成功')

    await page.getByRole('button', { name: '退出登录' }).click()
    await page.waitForURL(/\/login/)
    await page.locator('input[type="password"]').fill(next)
    await page.getByRole('button', { name: '登录' }).click()
    await page.waitForURL((url) => url.pathname === '/dashboard')

    // Back to the first password: the files after this one log in with it.
    const restored = await callApi('POST', '/auth/change-password', { old_password: next, new_password: password })
    expect(restored.status).toBe(200)
    await adoptToken(restored)
  })

  it('warns on every page while the shipped password still opens the panel, until it is changed', async () => {
    const shipped = 'tulip908'
    const changed = await callApi('POST', '/auth/change-password', { old_password: password, new_password: shipped })
    expect(changed.status).toBe(200)
    await adoptToken(changed)
    await visit('/customers')
    const banner = page.locator('.default-password')
    await banner.waitFor()
    await screenshot(page, 'default-password')
    await banner.getByRole('button', { name: '修改密码' }).click()
    const form = dialog(page, '修改密码')
    await field(form, '当前密码').fill(shipped)
    await field(form, '新密码').fill(password)
    await field(form, '确认新密码').fill(password)
    await form.getByRole('button', { name: '保存' }).click()
    await expectMessage(page, '密码修改成功')
    await expect.poll(() => banner.count()).toBe(0)
  })

  it('returns to the login page when the panel refuses the token', async () => {
    await page.evaluate(() => localStorage.setItem('velmora_token', 'expired.or.forged'))
    await page.goto(baseUrl + '/servers')
    await page.waitForURL(/\/login\?redirect=(%2F|\/)servers$/)
    expect(await page.evaluate(() => localStorage.getItem('velmora_token'))).toBeNull()
    await page.getByRole('status').filter({ hasText: '登录已过期，请重新登录' }).waitFor()
  })

  it('runs under the panel\'s content security policy without a refusal', () => expectPagePolicy(page))
})
