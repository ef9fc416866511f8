// The node and subscriber pages against answers shaped as the panel gives them,
// served by the browser itself: the panel's node and subscriber routes are
// not there yet. Only the static front-end comes from the panel.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { baseUrl, choose, confirmDialog, dialog, expectMessage, field, launchBrowser, newPage, row, screenshot } from './browser.js'

const GB = 1024 ** 3
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='

function node(id, fields = {}) {
  return {
    id, customer_id: 1, customer_name: '星光传媒', server_id: 1, server_name: '东京中转1', server_ip: '203.0.113.7',
    socks5_id: 1, socks5_info: '198.51.100.9:1080', domain_id: null, domain_name: null, name: `node-${id}`,
    protocol: 'vless-reality', listen_port: 443, uuid: '7f1c2c1e-0000-4000-8000-000000000001', reality_dest: 'www.microsoft.com:443',
    reality_public_key: 'pub', reality_short_id: 'ab12', share_link: `vless://uuid@203.0.113.7:443#node-${id}`, subscribe_token: `tok${id}`,
    status: 'running', latency: null, last_check: null, traffic_up: GB, traffic_down: 2 * GB, traffic_total: 3 * GB,
    traffic_limit: 4 * GB, last_traffic_sync: '2026-12-01T10:00:00.123456', expire_at: '2027-01-31T23:59:59', is_expired: false,
    is_traffic_exceeded: false, created_at: '2026-11-01T08:00:00', ...fields,
  }
}

function subscriber(id, fields = {}) {
  return {
    name: `用户${id}`, email: null, remark: null, traffic_limit: null, expire_at: null, id, node_id: 1, uuid: `uuid-${id}`,
    subscribe_token: `sub${id}`, traffic_up: 0, traffic_down: 0, traffic_total: 0, last_traffic_sync: null, status: 'active',
    is_enabled: true, is_expired: false, is_traffic_exceeded: false, node_name: 'node-1', server_ip: '203.0.113.7', listen_port: 443,
    share_link: `vless://uuid-${id}@203.0.113.7:443#用户${id}`, subscribe_url: '', created_at: '2026-12-01T08:00:00', updated_at: '2026-12-01T08:00:00',
    ...fields,
  }
}

const list = (items) => ({ items, total: items.length })
let routes = []
let requests = []

// Answers for "METHOD /api/path" (a RegExp over the path and query).
function answer(method, path, reply) {
  routes.unshift({ method, path, reply })
}

function defaultRoutes() {
  routes = []
  answer('GET', /^\/api\/customers\?/, () => list([{ id: 1, name: '星光传媒' }]))
  answer('GET', /^\/api\/servers\?/, () => list([{ id: 1, name: '东京中转1', ip: '203.0.113.7' }]))
  answer('GET', /^\/api\/socks5\?/, () => list([{ id: 1, ip: '198.51.100.9', port: 1080, region: '日本 东京' }]))
  answer('GET', /^\/api\/domains\?/, () => list([]))
  answer('GET', /^\/api\/nodes\?/, () =>
    list([
      node(2, { name: 'hk-02', status: 'stopped', is_traffic_exceeded: true, traffic_total: 5 * GB, traffic_limit: 4 * GB }),
      node(1, { name: 'tokyo-01' }),
    ]),
  )
}

let browser
let page

beforeAll(async () => {
  browser = await launchBrowser()
  page = await newPage(browser)
  await page.route('**/api/**', async (route) => {
    const req = route.request()
    const url = new URL(req.url())
    const path = url.pathname + url.search
    const body = req.postData() ? JSON.parse(req.postData()) : undefined
    requests.push({ method: req.method(), path, body })
    const hit = routes.find((r) => r.method === req.method() && r.path.test(path))
    if (!hit) return route.fulfill({ status: 404, contentType: 'application/json', body: '{"detail":"Not Found"}' })
    const result = hit.reply(body, path)
    const [status, json] = Array.isArray(result) ? result : [200, result]
    return route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(json) })
  })
  await page.goto(baseUrl + '/login')
  await page.evaluate(() => localStorage.setItem('velmora_token', 'answered-by-the-browser'))
})

afterEach(async ({ task }) => {
  if (task.result?.state === 'fail') await screenshot(page, `failed-${task.name.slice(0, 40)}`).catch(() => {})
  requests = []
})

afterAll(async () => {
  await browser?.close()
})

async function visit(path) {
  defaultRoutes()
  await page.goto(baseUrl + path)
  await page.locator('.n-layout-header').waitFor()
}

const sent = (method, path) => requests.filter((r) => r.method === method && path.test(r.path))

describe.sequential('node pages', () => {
  it('lists nodes with status tags and traffic, and shares one with QR code, link and configuration', async () => {
    await visit('/nodes')
    answer('GET', /^\/api\/nodes\/1\/share$/, () => ({ share_link: 'vless://uuid@203.0.113.7:443#tokyo-01', qrcode_base64: PNG, config_json: '{"inbounds": []}' }))
    const stopped = row(page, 'hk-02')
    await expect(stopped.textContent()).resolves.toMatch(/已停止.*超限/)
    await expect(stopped.textContent()).resolves.toContain('5.00 GB / 4.00 GB')
    await expect(row(page, 'tokyo-01').textContent()).resolves.toContain('运行中')
    await screenshot(page, 'nodes')

    await row(page, 'tokyo-01').getByRole('button', { name: '分享' }).click()
    const share = dialog(page, '分享 - tokyo-01')
    await expect(share.locator('img.qr-image').getAttribute('src')).resolves.toBe(PNG)
    await expect(share.locator('input').first().inputValue()).resolves.toBe('vless://uuid@203.0.113.7:443#tokyo-01')
    await expect(share.locator('input').nth(1).inputValue()).resolves.toBe(`${baseUrl}/api/subscribe/tok1`)
    await share.getByRole('button', { name: '复制' }).first().click()
    await expectMessage(page, '复制成功')
    await screenshot(page, 'node-share')
    await share.locator('.n-tabs-tab', { hasText: '服务端配置' }).click()
    await share.getByText('{"inbounds": []}').waitFor()
    await page.keyboard.press('Escape')
  })

  it('deploys with the suggested port, then opens the new node\'s share dialog', async () => {
    await visit('/nodes')
    answer('GET', /^\/api\/servers\/1\/ports$/, () => ({ used_ports: [22, 443], recommended_port: 10443, total_used: 2 }))
    answer('POST', /^\/api\/nodes\/deploy$/, (body) => node(3, { name: 'new-03', listen_port: body.listen_port }))
    answer('GET', /^\/api\/nodes\/3\/share$/, () => ({ share_link: 'vless://x@203.0.113.7:10443#new-03', qrcode_base64: PNG, config_json: '' }))
    await page.getByRole('button', { name: '部署节点' }).click()
    const form = dialog(page, '部署节点')
    await form.getByRole('button', { name: '开始部署' }).click()
    await form.getByText('请选择客户').waitFor()
    expect(sent('POST', /deploy/)).toHaveLength(0)

    await choose(form, '客户', '星光传媒')
    await choose(form, '中转服务器', '东京中转1')
    await form.getByText('推荐端口 10443，已占用 2 个').waitFor()
    await expect(field(form, '监听端口').inputValue()).resolves.toBe('10443')
    await choose(form, 'SK5出口', '198.51.100.9:1080')
    await screenshot(page, 'node-deploy')
    await form.getByRole('button', { name: '开始部署' }).click()
    await expectMessage(page, '节点 new-03 部署成功，端口 10443')
    expect(sent('POST', /deploy/)[0].body).toEqual({
      customer_id: 1, server_id: 1, socks5_id: 1, domain_id: null, name: null, protocol: 'vless-reality', listen_port: 10443,
    })
    await dialog(page, '分享 - new-03').locator('img.qr-image').waitFor()
    await page.keyboard.press('Escape')
  })

  it('shows the detail of a failed deployment', async () => {
    await visit('/nodes')
    answer('GET', /^\/api\/servers\/1\/ports$/, () => ({ used_ports: [], recommended_port: 443, total_used: 0 }))
    answer('POST', /^\/api\/nodes\/deploy$/, () => [500, { detail: '部署失败: 部署脚本执行失败: xray: command not found' }])
    await page.getByRole('button', { name: '部署节点' }).click()
    const form = dialog(page, '部署节点')
    await choose(form, '客户', '星光传媒')
    await choose(form, '中转服务器', '东京中转1')
    await choose(form, 'SK5出口', '198.51.100.9:1080')
    await form.getByRole('button', { name: '开始部署' }).click()
    await expectMessage(page, '部署失败: 部署脚本执行失败: xray: command not found')
    await expect(form.isVisible()).resolves.toBe(true)
    await page.keyboard.press('Escape')
  })

  it('changes limit and expiry in bytes and local time, and stops a node after confirmation', async () => {
    await visit('/nodes')
    answer('PUT', /^\/api\/nodes\/1\/settings$/, () => ({ message: '设置已更新' }))
    answer('POST', /^\/api\/nodes\/1\/stop$/, () => ({ message: '停止成功' }))
    await row(page, 'tokyo-01').getByRole('button', { name: '限额' }).click()
    const limits = dialog(page, '限额与到期 - tokyo-01')
    await expect(field(limits, '流量限额').inputValue()).resolves.toBe('4.00')
    await field(limits, '流量限额').fill('10')
    await limits.getByRole('button', { name: '保存' }).click()
    await expectMessage(page, '设置已更新')
    expect(sent('PUT', /settings/)[0].body).toEqual({ traffic_limit: 10 * GB, expire_at: '2027-01-31T23:59:59' })

    await row(page, 'tokyo-01').getByRole('button', { name: '更多' }).click()
    await page.locator('.n-dropdown-option', { hasText: '停止' }).click()
    await confirmDialog(page)
    await expectMessage(page, '停止成功')
    expect(sent('POST', /stop$/)).toHaveLength(1)
  })

  it('syncs, resets and diagnoses a node\'s traffic', async () => {
    await visit('/nodes')
    const view = { traffic_up: GB, traffic_down: 2 * GB, traffic_total: 3 * GB, traffic_limit: 4 * GB, traffic_used_percent: 75.0,
      expire_at: '2027-01-31T23:59:59', days_remaining: 46, is_expired: false, is_traffic_exceeded: false, last_sync: '2026-12-01T10:00:00' }
    answer('GET', /^\/api\/nodes\/1\/traffic$/, () => view)
    answer('POST', /^\/api\/nodes\/1\/traffic\/sync$/, () => ({ message: '同步成功', success: true, traffic_up: GB, traffic_down: 2 * GB, traffic_total: 3 * GB }))
    answer('POST', /^\/api\/nodes\/1\/traffic\/reset$/, () => ({ message: '流量已重置' }))
    answer('GET', /^\/api\/nodes\/1\/traffic\/debug$/, () => ({ node_id: 1, node_name: 'tokyo-01', server_ip: '203.0.113.7', success: true, output: '=== 流量统计调试信息 ===', error: '' }))
    await row(page, 'tokyo-01').getByRole('button', { name: '流量' }).click()
    const drawer = page.locator('.n-drawer')
    await drawer.getByText('3.00 GB').waitFor()
    await drawer.getByText('2027-01-31 23:59:59').waitFor()
    await drawer.getByRole('button', { name: '同步流量' }).click()
    await expectMessage(page, '同步成功')
    await drawer.getByRole('button', { name: '重置流量' }).click()
    await confirmDialog(page)
    await expectMessage(page, '流量已重置')
    await drawer.getByRole('button', { name: '诊断' }).click()
    await drawer.getByText('=== 流量统计调试信息 ===').waitFor()
    await screenshot(page, 'node-traffic')
    await page.keyboard.press('Escape')
  })

  it('runs a fleet operation and lists the nodes that failed', async () => {
    await visit('/nodes')
    answer('POST', /^\/api\/nodes\/restart-all$/, () => ({
      message: '恢复完成: 成功 1 个, 失败 1 个', success: 1, failed: 1, failed_nodes: [{ id: 2, name: 'hk-02', error: '重启失败: unit not found' }],
    }))
    await page.getByRole('button', { name: '批量操作' }).click()
    await page.locator('.n-dropdown-option', { hasText: '恢复已停止节点' }).click()
    await confirmDialog(page)
    const report = dialog(page, '恢复已停止节点')
    await report.getByText('恢复完成: 成功 1 个, 失败 1 个').waitFor()
    await expect(report.locator('.n-data-table-tr', { hasText: 'hk-02' }).textContent()).resolves.toContain('重启失败: unit not found')
    await page.keyboard.press('Escape')
  })

  it('manages a node\'s subscribers: batch create, disable after confirmation, share with QR code', async () => {
    await visit('/subscribers?node=1')
    let subscribers = [subscriber(1, { traffic_total: GB, traffic_limit: 2 * GB })]
    answer('GET', /^\/api\/nodes\?/, () => list([node(1, { name: 'tokyo-01' })]))
    answer('GET', /^\/api\/subscribers\/node\/1\?/, () => list(subscribers))
    answer('POST', /^\/api\/subscribers\/batch$/, (body) => {
      const made = Array.from({ length: body.count }, (_, i) => subscriber(i + 2, { name: `${body.name_prefix}${i + 2}` }))
      subscribers = [...made.reverse(), ...subscribers]
      return list(made)
    })
    answer('POST', /^\/api\/subscribers\/1\/toggle$/, () => ({ message: '已禁用', is_enabled: false }))
    answer('GET', /^\/api\/subscribers\/1\/share$/, () => ({ name: '用户1', share_link: 'vless://uuid-1@203.0.113.7:443#用户1', subscribe_url: '/api/subscribe/user/sub1', qrcode_base64: PNG }))
    await page.reload()
    await expect.poll(() => row(page, '用户1').textContent()).toContain('1.00 GB / 2.00 GB')

    await page.getByRole('button', { name: '批量创建' }).click()
    const batch = dialog(page, '批量创建订阅用户')
    await field(batch, '数量').fill('2')
    await field(batch, '名称前缀').fill('vip-')
    await batch.getByRole('button', { name: '创建' }).click()
    await expectMessage(page, '已创建 2 个订阅用户')
    expect(sent('POST', /batch$/)[0].body).toEqual({ node_id: 1, count: 2, name_prefix: 'vip-', traffic_limit: null, expire_at: null })
    await row(page, 'vip-3').waitFor()

    await row(page, '用户1').locator('.n-switch').click()
    await confirmDialog(page)
    await expectMessage(page, '已禁用')
    await screenshot(page, 'subscribers')

    await row(page, '用户1').getByRole('button', { name: '分享' }).click()
    const share = dialog(page, '分享 - 用户1')
    await expect(share.locator('img.qr-image').getAttribute('src')).resolves.toBe(PNG)
    await expect(share.locator('input').nth(1).inputValue()).resolves.toBe(`${baseUrl}/api/subscribe/user/sub1`)
    await page.keyboard.press('Escape')
  })
})
