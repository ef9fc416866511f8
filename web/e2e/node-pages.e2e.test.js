// The node and subscriber pages against the real panel and the simulated
// relay server, whose node services run a fake Xray: a node is deployed,
// shared, limited, counted, stopped, checked by the fleet operations, given
// subscribers and deleted, each through the page as the operator works, with
// a look at the panel and the server behind the page where it matters. The
// steps build on each other, so they run in order.
import { execFileSync } from 'node:child_process'
import { appendFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import {
  baseUrl, callApi as callApiOf, choose, closedPort, confirmDialog, createRecord, dialog, expectMessage, expectPagePolicy, field,
  launchBrowser, newPage, openPage, row, screenshot, settledDialog, signIn,
} from './browser.js'

const GB = 1024 ** 3
const password = process.env.VELMORA_PASSWORD
const relayPort = Number(process.env.RELAY_PORT)

// Counter names of the fake Xray.
const nodeCounter = (direction) => `inbound>>>vless-in>>>traffic>>>${direction}`
const userCounter = (subscriberId, nodeId, direction) => `user>>>sub_${subscriberId}@node_${nodeId}>>>traffic>>>${direction}`

let browser
let page

// What the scene and the steps learn about each other.
const scene = { customer: null, server: null, closedServer: null, proxy: null }
const node = { id: null, port: null, statsPort: null, link: null, subscription: null }
const subscribers = {} // name -> id

beforeAll(async () => {
  expect(password, 'VELMORA_PASSWORD is set by run.sh').toBeTruthy()
  expect(process.env.RELAY_COMMANDS, 'RELAY_COMMANDS is set by run.sh').toBeTruthy()
  browser = await launchBrowser()
  // A browser far from the panel's zone (run.sh runs the panel in UTC):
  // times are shown and picked in the browser's zone, and sent on the
  // panel's clock.
  page = await newPage(browser, { timezoneId: 'Asia/Shanghai' })
  await signIn(page)

  scene.customer = await create('/customers', { name: '星河传媒' })
  scene.server = await create('/servers', {
    name: '大阪中转', ip: '127.0.0.1', ssh_port: relayPort, ssh_password: process.env.RELAY_PASSWORD, region: '日本',
  })
  scene.closedServer = await create('/servers', { name: '断线中转', ip: '127.0.0.1', ssh_port: await closedPort(), ssh_password: 'x' })
  scene.proxy = await create('/socks5', { ip: '198.51.100.20', port: 1080, username: 'osaka', password: 'secret' })
})

afterEach(async ({ task }) => {
  if (task.result?.state === 'fail') await screenshot(page, `failed-${task.name.slice(0, 40)}`).catch(() => {})
})

afterAll(async () => {
  await browser?.close()
})

const visit = (path) => openPage(page, path)

const callApi = (method, path, body) => callApiOf(page, method, path, body)

async function getApi(path) {
  const answer = await callApi('GET', path)
  expect(answer.status, `GET ${path}`).toBe(200)
  return answer.json()
}

const create = (path, body) => createRecord(page, path, body)

// One command to the relay simulator (see tests/tools/relay_sim_main.cpp);
// answers what follows its "ok".
async function relay(command) {
  const answers = () => readFileSync(process.env.RELAY_ANSWERS, 'utf8').split('\n').filter(Boolean)
  const before = answers().length
  appendFileSync(process.env.RELAY_COMMANDS, `${command}\n`)
  await expect.poll(answers, { timeout: 20000 }).toHaveLength(before + 1)
  const answer = answers()[before]
  if (!/^ok\b/.test(answer)) throw new Error(`relay simulator: ${command}: ${answer}`)
  return answer.slice(3)
}

const serviceRuns = async (id) => (await relay(`active ${id}`)) === 'yes'

// The e-mails of the clients in the document the node's server runs.
async function serverClients(id) {
  const doc = JSON.parse(JSON.parse(await relay(`file /etc/xray/config_${id}.json`)))
  const inbound = doc.inbounds.find((i) => i.tag === 'vless-in')
  return inbound.settings.clients.map((c) => c.email ?? '').sort()
}

// The text of the QR code as the page shows it.
async function readQrCode(image) {
  const dir = mkdtempSync(join(tmpdir(), 'velmora-qr-'))
  try {
    const file = join(dir, 'qr.png')
    writeFileSync(file, await image.screenshot())
    return execFileSync('zbarimg', ['--nodbus', '--raw', '-q', '-Sdisable', '-Sqrcode.enable', file], { encoding: 'utf8' }).replace(/\n$/, '')
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
}

const clipboard = () => page.evaluate(() => navigator.clipboard.readText())

// Clicks a copy button and checks that it copied `text` and said so (a
// message of its own, not one left from an earlier copy).
async function copies(button, text) {
  await page.evaluate(() => {
    for (const shown of document.querySelectorAll('.n-message')) shown.setAttribute('data-seen', '')
    return navigator.clipboard.writeText('')
  })
  await button.click()
  await page.locator('.n-message:not([data-seen])', { hasText: '复制成功' }).first().waitFor()
  expect(await clipboard()).toBe(text)
}

// The value beside `label` in a description list inside `scope`.
function described(scope, label) {
  return scope.locator('.n-descriptions-table-header', { hasText: label }).locator('xpath=following-sibling::td[1]')
}

async function moreAction(rowText, action) {
  await row(page, rowText).getByRole('button', { name: '更多' }).click()
  await page.locator('.n-dropdown-option', { hasText: action }).click()
}

async function cancelDialog() {
  await (await settledDialog(page)).getByRole('button', { name: '取消' }).click()
  await page.locator('.n-dialog').waitFor({ state: 'detached' })
}

// Today's date and time as the panel writes its own (naive local) times.
// "YYYY-MM-DD HH:MM:SS" of a moment on the clock of `zone`: the panel's
// is UTC (run.sh), the page's the browser's, Shanghai.
const wallText = (ms, zone) => new Date(ms).toLocaleString('sv-SE', { timeZone: zone, hourCycle: 'h23' })
const panelNow = () => wallText(Date.now(), 'UTC')
const shownNow = () => wallText(Date.now(), 'Asia/Shanghai')
// A time of the panel as the page shows it.
const asShown = (panelTime) => wallText(Date.parse(`${panelTime.replace(' ', 'T')}Z`), 'Asia/Shanghai')
const secondsApart = (a, b) => Math.abs(new Date(a.replace(' ', 'T')) - new Date(b.replace(' ', 'T'))) / 1000

const statusTags = (text) => row(page, text).locator('.n-tag')

describe.sequential('node pages', () => {
  it('deploys a node on the relay server with the suggested port, then shares it: QR code, link, subscription address and configuration', async () => {
    await visit('/nodes')
    await page.getByRole('button', { name: '部署节点' }).click()
    const form = dialog(page, '部署节点')
    await form.getByRole('button', { name: '开始部署' }).click()
    await form.getByText('请选择客户').waitFor()
    await form.getByText('请选择服务器').waitFor()

    await choose(form, '客户', '星河传媒')
    await choose(form, '中转服务器', '大阪中转')
    const ports = await getApi(`/servers/${scene.server}/ports`)
    await form.getByText(`推荐端口 ${ports.recommended_port}，已占用 ${ports.total_used} 个`).waitFor()
    await expect(field(form, '监听端口').inputValue()).resolves.toBe(String(ports.recommended_port))
    await choose(form, 'SK5出口', '198.51.100.20:1080')
    await field(form, '节点名称').fill('osaka-01')
    // TLS-WS asks for the domain whose certificate the node will present.
    await form.getByText('VLESS TLS WS', { exact: true }).click()
    await form.getByRole('button', { name: '开始部署' }).click()
    await form.getByText('TLS-WS 节点需要绑定域名').waitFor()
    await form.getByText('VLESS Reality', { exact: true }).click()
    await screenshot(page, 'node-deploy')
    await form.getByRole('button', { name: '开始部署' }).click()
    // The deployment's console lines come in below the button while it runs.
    const lines = form.locator('[data-task-log] .line')
    await lines.filter({ hasText: '[*] 安装 Xray' }).waitFor()
    await expect(page.locator('.n-message', { hasText: '部署成功' }).count()).resolves.toBe(0)
    await expect(lines.allTextContents()).resolves.toEqual([
      expect.stringMatching(/^\[\*\] 连接服务器 大阪中转 \(127\.0\.0\.1:\d+\)，检查端口\s*$/),
      expect.stringMatching(new RegExp(`^\\[\\*\\] 使用端口 ${ports.recommended_port}，节点 #\\d+ osaka-01\\s*$`)),
      expect.stringMatching(/^\[\*\] 安装 Xray，写入配置并启动服务 xray-node-\d+\s*$/),
    ])
    await screenshot(page, 'node-deploy-progress')
    await expectMessage(page, `节点 osaka-01 部署成功，端口 ${ports.recommended_port}`)

    const [deployed] = (await getApi('/nodes?keyword=osaka-01')).items
    Object.assign(node, { id: deployed.id, port: deployed.listen_port, link: deployed.share_link })
    expect(deployed).toMatchObject({ status: 'running', customer_id: scene.customer, server_id: scene.server, socks5_id: scene.proxy })
    expect(node.port).toBe(ports.recommended_port)
    expect(await serviceRuns(node.id)).toBe(true)

    const share = dialog(page, '分享 - osaka-01')
    const image = share.locator('img.qr-image')
    await image.waitFor()
    const link = share.locator('input').first()
    await expect.poll(() => link.inputValue()).toBe(node.link)
    expect(node.link.startsWith(`vless://${deployed.uuid}@127.0.0.1:${node.port}?`)).toBe(true)
    expect(await readQrCode(image)).toBe(node.link)
    const address = share.locator('input').nth(1)
    await expect(address.inputValue()).resolves.toBe(`${baseUrl}/api/subscribe/${deployed.subscribe_token}`)
    node.subscription = await address.inputValue()
    const served = await fetch(node.subscription)
    expect(Buffer.from(await served.text(), 'base64').toString()).toBe(node.link)
    await screenshot(page, 'node-share')
    await copies(share.getByRole('button', { name: '复制', exact: true }).first(), node.link)
    await copies(share.getByRole('button', { name: '复制', exact: true }).nth(1), await address.inputValue())

    // The document the server runs: its client inbound on the node's port,
    // its statistics inbound on a port of its own.
    await share.locator('.n-tabs-tab', { hasText: '服务端配置' }).click()
    const shown = await share.locator('pre.code').textContent()
    const config = JSON.parse(shown)
    expect(config.inbounds.find((i) => i.tag === 'vless-in').port).toBe(node.port)
    node.statsPort = config.inbounds.find((i) => i.tag === 'api').port
    expect(JSON.parse(JSON.parse(await relay(`file /etc/xray/config_${node.id}.json`)))).toEqual(config)
    await copies(share.getByRole('button', { name: '复制配置' }), shown)
    await page.keyboard.press('Escape')

    const listed = row(page, 'osaka-01')
    await expect(listed.textContent()).resolves.toMatch(new RegExp(`星河传媒.*大阪中转 \\(127\\.0\\.0\\.1\\).*198\\.51\\.100\\.20:1080.*VLESS Reality 端口 ${node.port}`))
    await expect(statusTags('osaka-01').allTextContents()).resolves.toEqual(['运行中'])
    await expect(listed.textContent()).resolves.toContain('0.00 GB / 不限')
    await screenshot(page, 'nodes')
  })

  it('shows the detail of a deployment that failed on a server whose SSH port is closed, and lists that node as failed', async () => {
    await visit('/nodes')
    await page.getByRole('button', { name: '部署节点' }).click()
    const form = dialog(page, '部署节点')
    await choose(form, '客户', '星河传媒')
    await choose(form, '中转服务器', '断线中转')
    await choose(form, 'SK5出口', '198.51.100.20:1080')
    await field(form, '节点名称').fill('broken-01')
    await form.getByRole('button', { name: '开始部署' }).click()
    // The failure reads in Chinese; the raw output is behind "查看详情".
    const raw = '部署失败: 部署脚本执行失败: 连接失败: Connection refused'
    const toast = page.locator('.n-message--error-type', { hasText: '部署失败：部署脚本执行失败：连接失败：连接被拒绝（端口未开放或服务未运行）' })
    await toast.waitFor()
    await expect(toast.textContent()).resolves.not.toContain('Connection refused')
    await screenshot(page, 'node-deploy-failed')
    await toast.getByRole('button', { name: '查看详情' }).click()
    await page.locator('.n-dialog pre.failure-detail', { hasText: raw }).waitFor()
    await page.locator('.n-dialog').getByRole('button', { name: '关闭' }).click()
    await expect(form.isVisible()).resolves.toBe(true)
    await form.getByRole('button', { name: '取消' }).click()

    await expect.poll(() => statusTags('broken-01').allTextContents()).toEqual(['异常'])
    // The node's row keeps the reason, with its time; it leads to the event trail.
    const reason = row(page, 'broken-01').locator('.error-reason')
    await expect(reason.textContent()).resolves.toContain('连接被拒绝')
    await reason.click()
    const why = page.locator('.n-dialog', { hasText: '节点 broken-01 的异常原因' })
    await why.locator('pre.failure-detail', { hasText: raw }).waitFor()
    await expect(why.textContent()).resolves.toMatch(/\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} · 部署失败/)
    await screenshot(page, 'node-error-reason')
    await why.getByRole('button', { name: '查看事件记录' }).click()
    await page.waitForURL((url) => url.pathname === '/events')
    const trail = row(page, '部署')
    await expect(trail.textContent()).resolves.toMatch(/节点 broken-01 @ 断线中转.*部署.*失败.*连接被拒绝/)
    await screenshot(page, 'events')
    await choose(page, page.locator('.n-base-selection', { hasText: '结果' }), '成功')
    await expect.poll(() => page.locator('.n-data-table-tbody .n-data-table-tr').allTextContents()).not.toContainEqual(expect.stringContaining('broken-01'))
    await visit('/nodes')
    const [failed] = (await getApi('/nodes?keyword=broken-01')).items
    expect(failed).toMatchObject({ status: 'error', server_id: scene.closedServer })
    await choose(page, page.locator('.n-base-selection', { hasText: '状态' }), '异常')
    await expect.poll(() => page.locator('.n-data-table-tbody .n-data-table-tr').allTextContents()).toEqual([expect.stringContaining('broken-01')])

    // The dashboard's alert leads to the node's traffic, which cannot be read.
    await visit('/dashboard')
    await expect.poll(() => page.locator('.n-statistic', { hasText: '运行中节点' }).textContent()).toMatch(/1\s*\/\s*2/)
    await page.locator('.alert-item', { hasText: '节点 broken-01 状态异常' }).click()
    await page.waitForURL((url) => url.pathname === '/nodes' && url.searchParams.get('node') === String(failed.id))
    const drawer = page.locator('.n-drawer', { hasText: '流量 - broken-01' })
    await drawer.getByRole('button', { name: '同步流量' }).click()
    await page.locator('.n-message--error-type', { hasText: '同步失败，可能需要重新部署节点以启用流量统计' }).waitFor()
    await drawer.getByRole('button', { name: '诊断' }).click()
    await expect.poll(() => drawer.locator('.n-divider .n-tag').textContent()).toBe('失败')
    await expect(drawer.locator('pre.code.error').textContent()).resolves.toContain('Connection refused')
    await screenshot(page, 'node-diagnosis-failed')
    await page.keyboard.press('Escape')
  })

  it('sets a traffic limit in GB and an expiry in local time', async () => {
    await visit('/nodes')
    await row(page, 'osaka-01').getByRole('button', { name: '限额' }).click()
    const limits = dialog(page, '限额与到期 - osaka-01')
    await expect(field(limits, '流量限额').inputValue()).resolves.toBe('0')
    await expect(field(limits, '到期时间').inputValue()).resolves.toBe('')
    await field(limits, '流量限额').fill('1.5')
    await field(limits, '到期时间').fill('2031-06-30 23:59:59')
    await field(limits, '到期时间').press('Tab')
    await limits.getByRole('button', { name: '保存' }).click()
    await expectMessage(page, '设置已更新')

    const stored = await getApi(`/nodes/${node.id}`)
    // Picked in Shanghai; the panel runs in UTC and counts on its own clock.
    expect(stored).toMatchObject({ traffic_limit: 1.5 * GB, expire_at: '2031-06-30T15:59:59', is_expired: false })
    await expect.poll(() => row(page, 'osaka-01').textContent()).toContain('0.00 GB / 1.50 GB')
    await expect(row(page, 'osaka-01').textContent()).resolves.toContain('2031-06-30 23:59:59')

    await row(page, 'osaka-01').getByRole('button', { name: '限额' }).click()
    await expect(field(limits, '流量限额').inputValue()).resolves.toBe('1.5')
    await expect(field(limits, '到期时间').inputValue()).resolves.toBe('2031-06-30 23:59:59')
    await limits.getByRole('button', { name: '取消' }).click()
  })

  it('shows a person who opens the subscription address a page with usage, expiry, the address, its QR code and import buttons', async () => {
    for (const [width, height, name] of [[1440, 900, 'subscription-page'], [390, 844, 'subscription-page-phone']]) {
      await page.setViewportSize({ width, height })
      const answer = await page.goto(node.subscription)
      expect(answer.headers()['content-type']).toBe('text/html; charset=utf-8')
      expect(answer.headers()['content-security-policy']).toContain("script-src 'self'")
      await expect(page.locator('h1').textContent()).resolves.toBe('osaka-01')
      await expect(page.locator('#usage').textContent()).resolves.toBe('0.00 GB / 1.50 GB（0.0%）')
      // The subscriber's page is the panel's own, on the panel's clock, which it names.
      await expect(page.locator('#expiry').textContent()).resolves.toBe('2031-06-30 15:59 (UTC)')
      await expect(page.locator('#address').inputValue()).resolves.toBe(node.subscription)
      expect(await readQrCode(page.locator('img.qr'))).toBe(node.subscription)
      expect(await page.getByRole('link', { name: '导入 Clash Verge' }).getAttribute('href'))
        .toBe(`clash://install-config?url=${encodeURIComponent(node.subscription + '?format=clash')}&name=osaka-01`)
      expect(await page.getByRole('link', { name: '导入 sing-box' }).getAttribute('href'))
        .toBe(`sing-box://import-remote-profile?url=${encodeURIComponent(node.subscription + '?format=singbox')}#osaka-01`)
      expect(await page.getByRole('link', { name: '导入 Shadowrocket' }).getAttribute('href'))
        .toBe(`shadowrocket://add/sub://${Buffer.from(node.subscription).toString('base64')}?remark=osaka-01`)
      await page.evaluate(() => navigator.clipboard.writeText(''))
      await page.getByRole('button', { name: '复制' }).click()
      await page.getByRole('button', { name: '已复制' }).waitFor()
      expect(await clipboard()).toBe(node.subscription)
      await screenshot(page, name)
    }
    // A link the panel refuses says why, in words, on a phone too; a proxy
    // client still gets the JSON answer.
    const unknown = `${baseUrl}/api/subscribe/c/no-such-token`
    const refused = await page.goto(unknown)
    expect(refused.status()).toBe(404)
    expect(refused.headers()['content-type']).toBe('text/html; charset=utf-8')
    await expect(page.locator('h1').textContent()).resolves.toBe('链接无效')
    await expect(page.locator('#reason').isVisible()).resolves.toBe(true)
    expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(390)
    await screenshot(page, 'subscription-refused-phone')
    expect(await (await fetch(unknown)).json()).toEqual({ detail: '订阅不存在或已失效' })
    await page.setViewportSize({ width: 1440, height: 900 })
    // A proxy client fetching the same address still gets the links.
    expect(Buffer.from(await (await fetch(node.subscription)).text(), 'base64').toString()).toBe(node.link)
  })

  it('syncs the traffic counted by the node\'s Xray, resets it after confirmation and shows the diagnosis', async () => {
    await relay(`counter ${node.statsPort} ${nodeCounter('uplink')} ${GB / 4}`)
    await relay(`counter ${node.statsPort} ${nodeCounter('downlink')} ${GB / 2}`)
    await visit('/nodes')
    await row(page, 'osaka-01').getByRole('button', { name: '流量' }).click()
    const drawer = page.locator('.n-drawer', { hasText: '流量 - osaka-01' })
    await expect.poll(() => described(drawer, '已用').textContent()).toBe('0.00 GB')
    await expect(described(drawer, '限额').textContent()).resolves.toBe('1.50 GB')
    await expect(described(drawer, '到期时间').textContent()).resolves.toBe('2031-06-30 23:59:59')
    await expect(described(drawer, '最后同步').textContent()).resolves.toBe('-')

    await drawer.getByRole('button', { name: '同步流量' }).click()
    await expectMessage(page, '同步成功')
    await expect.poll(() => described(drawer, '已用').textContent()).toBe('0.75 GB')
    await expect(described(drawer, '上行').textContent()).resolves.toBe('0.25 GB')
    await expect(described(drawer, '下行').textContent()).resolves.toBe('0.50 GB')
    await expect(described(drawer, '使用比例').textContent()).resolves.toContain('50')
    const synced = await described(drawer, '最后同步').textContent()
    expect(synced).toMatch(/^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/)
    expect(secondsApart(synced, shownNow())).toBeLessThan(120)
    await expect.poll(() => row(page, 'osaka-01').textContent()).toContain('0.75 GB / 1.50 GB')
    expect(await getApi(`/nodes/${node.id}`)).toMatchObject({ traffic_up: GB / 4, traffic_down: GB / 2, traffic_total: (3 * GB) / 4 })
    await screenshot(page, 'node-traffic')

    await drawer.getByRole('button', { name: '重置流量' }).click()
    await page.locator('.n-dialog', { hasText: '将节点「osaka-01」的流量计数清零？' }).waitFor()
    await cancelDialog()
    expect((await getApi(`/nodes/${node.id}`)).traffic_total).toBe((3 * GB) / 4)
    await drawer.getByRole('button', { name: '重置流量' }).click()
    await confirmDialog(page)
    await expectMessage(page, '流量已重置')
    await expect.poll(() => described(drawer, '已用').textContent()).toBe('0.00 GB')
    expect((await getApi(`/nodes/${node.id}`)).traffic_total).toBe(0)

    await drawer.getByRole('button', { name: '诊断' }).click()
    const report = drawer.locator('pre.code').first()
    await report.waitFor()
    const text = await report.textContent()
    for (const line of ['=== 流量统计调试信息 ===', '状态: 运行中', `API端口检查 (${node.statsPort})`, '=== 调试完成 ===']) {
      expect(text).toContain(line)
    }
    await expect(drawer.locator('.n-divider .n-tag').textContent()).resolves.toBe('成功')
    await screenshot(page, 'node-diagnosis')
    await page.keyboard.press('Escape')
  })

  it('draws what the syncs counted: the node\'s, its customer\'s and the fleet\'s days, and the week\'s top nodes', async () => {
    // The sync above counted a quarter and a half GB today (the panel's
    // today, whatever the browser's zone); the reset after it cleared the
    // node's counters, not its history.
    const today = (await getApi(`/nodes/${node.id}/traffic/history`)).to
    const drawn = async (scope, days) => {
      const chart = scope.locator('.traffic-history .chart[data-series]')
      await chart.locator('canvas').waitFor()
      const series = JSON.parse(await chart.getAttribute('data-series'))
      expect(series.labels).toHaveLength(days)
      expect(series.labels.at(-1)).toBe(today)
      return series
    }

    await visit('/nodes')
    await row(page, 'osaka-01').getByRole('button', { name: '流量' }).click()
    const drawer = page.locator('.n-drawer', { hasText: '流量 - osaka-01' })
    const nodeSeries = await drawn(drawer, 30)
    expect([nodeSeries.up.at(-1), nodeSeries.down.at(-1)]).toEqual([GB / 4, GB / 2])
    expect(nodeSeries.up.slice(0, -1).every((v) => v === 0)).toBe(true)
    await expect(drawer.locator('.traffic-history .sum').textContent()).resolves.toBe('合计 0.75 GB（上行 0.25 GB，下行 0.50 GB）')
    await screenshot(page, 'node-traffic-history')
    await page.keyboard.press('Escape')

    await visit('/customers')
    await row(page, '星河传媒').getByRole('button', { name: '流量' }).click()
    const modal = page.locator('.n-modal', { hasText: '流量 - 星河传媒' })
    const customerSeries = await drawn(modal, 30)
    expect([customerSeries.up.at(-1), customerSeries.down.at(-1)]).toEqual([GB / 4, GB / 2])
    await screenshot(page, 'customer-traffic-history')
    await page.keyboard.press('Escape')

    await visit('/')
    const fleet = page.locator('.fleet-traffic')
    const fleetSeries = await drawn(fleet, 14)
    expect([fleetSeries.up.at(-1), fleetSeries.down.at(-1)]).toEqual([GB / 4, GB / 2])
    const top = page.locator('.top-nodes tbody tr')
    await expect.poll(() => top.count()).toBe(1)
    expect(await top.first().textContent()).toBe('osaka-01星河传媒0.75 GB')
    await screenshot(page, 'dashboard-traffic')
  })

  it('restarts a node, and stops it only after confirmation', async () => {
    await visit('/nodes')
    await moreAction('osaka-01', '重启')
    await expectMessage(page, '重启成功')
    expect(await serviceRuns(node.id)).toBe(true)

    await moreAction('osaka-01', '停止')
    await page.locator('.n-dialog', { hasText: '停止节点「osaka-01」？' }).waitFor()
    await cancelDialog()
    expect((await getApi(`/nodes/${node.id}`)).status).toBe('running')
    await moreAction('osaka-01', '停止')
    await confirmDialog(page)
    await expectMessage(page, '停止成功')
    await expect.poll(() => statusTags('osaka-01').allTextContents()).toEqual(['已停止'])
    expect((await getApi(`/nodes/${node.id}`)).status).toBe('stopped')
    expect(await serviceRuns(node.id)).toBe(false)

    // A stopped node offers 启动, not 停止, and starts again.
    await row(page, 'osaka-01').getByRole('button', { name: '更多' }).click()
    await expect.poll(() => page.locator('.n-dropdown-option').allTextContents()).toEqual(['启动', '删除'])
    await page.locator('.n-dropdown-option', { hasText: '启动' }).click()
    await expectMessage(page, '启动成功')
    await expect.poll(() => statusTags('osaka-01').allTextContents()).toEqual(['运行中'])
    expect(await serviceRuns(node.id)).toBe(true)
    await moreAction('osaka-01', '停止')
    await confirmDialog(page)
    await expect.poll(() => statusTags('osaka-01').allTextContents()).toEqual(['已停止'])
  })

  it('runs the fleet operations and shows their reports: restart the stopped, sync all, stop those over their limit, restore backups', async () => {
    await visit('/nodes')
    const fleet = async (label, ask) => {
      await page.getByRole('button', { name: '批量操作' }).click()
      await page.locator('.n-dropdown-option', { hasText: label }).click()
      if (ask) {
        await page.locator('.n-dialog', { hasText: ask }).waitFor()
        await confirmDialog(page)
      }
      const report = dialog(page, label)
      await report.locator('.n-alert').waitFor()
      return report
    }
    const close = async (report) => {
      await page.keyboard.press('Escape')
      await report.waitFor({ state: 'hidden' })
    }

    // The stopped node comes back; the failed one is not stopped, so not counted.
    let report = await fleet('恢复已停止节点', '重启所有已停止的节点')
    await expect(report.locator('.n-alert').textContent()).resolves.toBe('恢复完成: 成功 1 个, 失败 0 个')
    await close(report)
    await expect.poll(() => statusTags('osaka-01').allTextContents()).toEqual(['运行中'])
    expect(await serviceRuns(node.id)).toBe(true)

    // 2 GB counted against the 1.5 GB limit (the restarted Xray counts from zero).
    await relay(`counter ${node.statsPort} ${nodeCounter('uplink')} ${GB}`)
    await relay(`counter ${node.statsPort} ${nodeCounter('downlink')} ${GB}`)
    report = await fleet('同步全部流量')
    const running = (await getApi('/nodes?status=running')).total
    await expect(report.locator('.n-alert').textContent()).resolves.toBe(`同步完成: 成功 ${running} 个, 失败 0 个, 跳过 0 个`)
    await close(report)
    await expect.poll(() => row(page, 'osaka-01').textContent()).toContain('2.00 GB / 1.50 GB')

    report = await fleet('检查限额与到期', '停止所有已过期或流量超限的节点？')
    await expect(report.locator('.n-alert').textContent()).resolves.toBe('检查完成，已停止 1 个节点')
    await expect.poll(() => report.locator('.n-tag').allTextContents()).toEqual(['osaka-01'])
    await screenshot(page, 'nodes-check-limits')
    await close(report)
    await expect.poll(() => statusTags('osaka-01').allTextContents()).toEqual(['已停止', '超限'])
    expect(await serviceRuns(node.id)).toBe(false)
    expect(await getApi(`/nodes/${node.id}`)).toMatchObject({ status: 'stopped', is_traffic_exceeded: true })

    // No node has a backup yet, and the failed one's server cannot be reached:
    // every node is listed with its error.
    report = await fleet('恢复全部配置备份', '在所有节点上恢复最近一次的配置备份？')
    await expect(report.locator('.n-alert').textContent()).resolves.toMatch(/^恢复完成: 成功 0 个, 失败 \d+ 个$/)
    const failures = report.locator('.n-data-table-tbody .n-data-table-tr')
    await expect(report.locator('.n-data-table-tr', { hasText: 'osaka-01' }).textContent()).resolves.toContain('恢复失败')
    await expect(report.locator('.n-data-table-tr', { hasText: 'broken-01' }).textContent()).resolves.toContain('恢复失败: 连接失败: Connection refused')
    expect(await failures.count()).toBe((await getApi('/nodes')).total)
    await screenshot(page, 'nodes-restore-report')
    await close(report)

    // Back to work for its subscribers, with the limit lifted.
    report = await fleet('恢复已停止节点', '重启所有已停止的节点')
    await expect(report.locator('.n-alert').textContent()).resolves.toBe('恢复完成: 成功 1 个, 失败 0 个')
    await close(report)
    await row(page, 'osaka-01').getByRole('button', { name: '限额' }).click()
    const limits = dialog(page, '限额与到期 - osaka-01')
    await field(limits, '流量限额').fill('0')
    await limits.getByRole('button', { name: '保存' }).click()
    await expectMessage(page, '设置已更新')
    await expect.poll(() => statusTags('osaka-01').allTextContents()).toEqual(['运行中'])
  })

  it('opens the subscribers of a node and creates a batch of them, which reaches the node\'s server', async () => {
    await visit('/nodes')
    await row(page, 'osaka-01').getByRole('button', { name: '订阅用户' }).click()
    await page.waitForURL((url) => url.pathname === '/subscribers' && url.searchParams.get('node') === String(node.id))
    await page.locator('.remote-picker-node', { hasText: 'osaka-01' }).waitFor()
    await page.getByText('无数据').waitFor()

    await page.getByRole('button', { name: '批量创建' }).click()
    const batch = dialog(page, '批量创建订阅用户')
    await field(batch, '数量').fill('3')
    await field(batch, '名称前缀').fill('vip-')
    await field(batch, '流量限额').fill('2')
    await field(batch, '到期时间').fill('2031-12-31 23:59:59')
    await field(batch, '到期时间').press('Tab')
    await batch.getByRole('button', { name: '创建' }).click()
    await expectMessage(page, '已创建 3 个订阅用户')

    for (const name of ['vip-1', 'vip-2', 'vip-3']) {
      await expect.poll(() => row(page, name).textContent()).toMatch(/正常.*0\.00 GB \/ 2\.00 GB.*2031-12-31 23:59:59/)
    }
    const listed = (await getApi(`/subscribers/node/${node.id}`)).items
    expect(listed.map((s) => s.name).sort()).toEqual(['vip-1', 'vip-2', 'vip-3'])
    for (const s of listed) {
      subscribers[s.name] = s.id
      expect(s).toMatchObject({ traffic_limit: 2 * GB, expire_at: '2031-12-31T15:59:59', is_enabled: true })
    }
    // The node's own client stays beside them: its link is still handed out.
    expect(await serverClients(node.id)).toEqual([`node_${node.id}@default`, ...listed.map((s) => `sub_${s.id}@node_${node.id}`)].sort())
    await screenshot(page, 'subscribers')
  })

  it('disables a subscriber only after confirmation, which takes it off the server, and enables it again', async () => {
    const vip2 = subscribers['vip-2']
    const onServer = `sub_${vip2}@node_${node.id}`
    const toggle = () => row(page, 'vip-2').locator('.n-switch').click()

    await toggle()
    await page.locator('.n-dialog', { hasText: '禁用订阅用户「vip-2」？' }).waitFor()
    await cancelDialog()
    expect((await getApi(`/subscribers/${vip2}`)).is_enabled).toBe(true)
    await expect(row(page, 'vip-2').locator('.n-switch--active').count()).resolves.toBe(1)

    await toggle()
    await confirmDialog(page)
    await expectMessage(page, '已禁用')
    await expect.poll(() => row(page, 'vip-2').textContent()).toContain('已禁用')
    await expect(row(page, 'vip-2').locator('.n-switch--active').count()).resolves.toBe(0)
    expect(await getApi(`/subscribers/${vip2}`)).toMatchObject({ is_enabled: false, status: 'disabled' })
    expect(await serverClients(node.id)).not.toContain(onServer)

    await toggle() // enabling asks nothing
    await expectMessage(page, '已启用')
    await expect.poll(() => row(page, 'vip-2').textContent()).toContain('正常')
    expect(await serverClients(node.id)).toContain(onServer)
  })

  it('changes a subscriber\'s limit and shows the traffic its node counted for it', async () => {
    const vip1 = subscribers['vip-1']
    await row(page, 'vip-1').getByRole('button', { name: '限额' }).click()
    const limits = dialog(page, '限额与到期 - vip-1')
    await expect(field(limits, '流量限额').inputValue()).resolves.toBe('2')
    await expect(field(limits, '到期时间').inputValue()).resolves.toBe('2031-12-31 23:59:59')
    await field(limits, '流量限额').fill('1')
    await limits.getByRole('button', { name: '保存' }).click()
    await expectMessage(page, '设置已保存')
    await expect.poll(() => row(page, 'vip-1').textContent()).toContain('0.00 GB / 1.00 GB')
    expect(await getApi(`/subscribers/${vip1}`)).toMatchObject({ traffic_limit: GB, expire_at: '2031-12-31T15:59:59' })

    // The operator reads the users' counters from the page, and sees when.
    await relay(`counter ${node.statsPort} ${userCounter(vip1, node.id, 'uplink')} ${GB / 4}`)
    await relay(`counter ${node.statsPort} ${userCounter(vip1, node.id, 'downlink')} ${GB / 2}`)
    const before = panelNow()
    await page.getByRole('button', { name: '同步流量' }).click()
    await expectMessage(page, '同步完成: 成功')
    await expect.poll(() => row(page, 'vip-1').textContent()).toContain('0.75 GB / 1.00 GB75%')
    await expect(row(page, 'vip-3').textContent()).resolves.toContain('0.00 GB / 2.00 GB')
    const read = (await getApi(`/subscribers/${vip1}`)).last_traffic_sync.replace('T', ' ').slice(0, 19)
    expect(secondsApart(read, before)).toBeLessThan(60)
    await expect(row(page, 'vip-1').textContent()).resolves.toContain(asShown(read))

    // Past its limit the real share shows in red; the limit check from the
    // page disables it and takes it off the server.
    await relay(`counter ${node.statsPort} ${userCounter(vip1, node.id, 'uplink')} ${GB}`)
    await page.getByRole('button', { name: '同步流量' }).click()
    await expect.poll(() => row(page, 'vip-1').locator('.percent.over').textContent()).toBe('150%')
    await page.getByRole('button', { name: '检查限额' }).click()
    await expectMessage(page, '检查完成，已禁用 1 个订阅用户')
    await expect.poll(() => row(page, 'vip-1').textContent()).toMatch(/流量超限.*1\.50 GB \/ 1\.00 GB/)
    await expect(row(page, 'vip-1').locator('.n-switch--active').count()).resolves.toBe(0)
    expect(await serverClients(node.id)).not.toContain(`sub_${vip1}@node_${node.id}`)
    await screenshot(page, 'subscriber-over-limit')

    // The operator clears its traffic after confirmation and lets it in again.
    await moreAction('vip-1', '重置流量')
    await page.locator('.n-dialog', { hasText: '将订阅用户「vip-1」的流量清零？' }).waitFor()
    await confirmDialog(page)
    await expectMessage(page, '流量已重置')
    await expect.poll(() => row(page, 'vip-1').textContent()).toContain('0.00 GB / 1.00 GB')
    await row(page, 'vip-1').locator('.n-switch').click()
    await expectMessage(page, '已启用')
    await expect.poll(() => row(page, 'vip-1').textContent()).toContain('正常')
    expect(await serverClients(node.id)).toContain(`sub_${vip1}@node_${node.id}`)
  })

  it('shares a subscriber with QR code, link and subscription address, and pushes the node\'s list again', async () => {
    const vip1 = await getApi(`/subscribers/${subscribers['vip-1']}`)
    await row(page, 'vip-1').getByRole('button', { name: '分享' }).click()
    const share = dialog(page, '分享 - vip-1')
    const image = share.locator('img.qr-image')
    await image.waitFor()
    const link = share.locator('input').first()
    await expect.poll(() => link.inputValue()).toBe(vip1.share_link)
    expect(vip1.share_link.startsWith(`vless://${vip1.uuid}@127.0.0.1:${node.port}?`)).toBe(true)
    expect(await readQrCode(image)).toBe(vip1.share_link)
    const address = share.locator('input').nth(1)
    await expect(address.inputValue()).resolves.toBe(`${baseUrl}/api/subscribe/user/${vip1.subscribe_token}`)
    const served = await fetch(await address.inputValue())
    expect(Buffer.from(await served.text(), 'base64').toString()).toBe(vip1.share_link)
    await screenshot(page, 'subscriber-share')
    await copies(share.getByRole('button', { name: '复制', exact: true }).first(), vip1.share_link)
    await copies(share.getByRole('button', { name: '复制', exact: true }).nth(1), await address.inputValue())
    await page.keyboard.press('Escape')

    await page.getByRole('button', { name: '同步到服务器' }).click()
    await expectMessage(page, '配置已同步')
    expect((await serverClients(node.id)).length).toBe(4)
  })

  it('adds a single subscriber, edits it and deletes it after confirmation, each change reaching the server', async () => {
    await page.getByRole('button', { name: '添加订阅用户' }).click()
    const form = dialog(page, '添加订阅用户')
    await form.getByRole('button', { name: '保存' }).click()
    await form.getByText('请输入名称').waitFor()
    await field(form, '名称').fill('张经理')
    await field(form, '邮箱').fill('zhang@example.com')
    await form.getByRole('button', { name: '保存' }).click()
    await expectMessage(page, '订阅用户已创建')
    await expect.poll(() => row(page, '张经理').textContent()).toMatch(/张经理 zhang@example\.com.*正常.*0\.00 GB \/ 不限/)
    const added = (await getApi(`/subscribers/node/${node.id}`)).items.find((s) => s.name === '张经理')
    const onServer = `sub_${added.id}@node_${node.id}`
    expect(await serverClients(node.id)).toContain(onServer)

    await row(page, '张经理').getByRole('button', { name: '编辑' }).click()
    const edit = dialog(page, '编辑订阅用户')
    await expect(field(edit, '邮箱').inputValue()).resolves.toBe('zhang@example.com')
    await field(edit, '流量限额').fill('5')
    await field(edit, '备注').fill('月付')
    await edit.getByRole('button', { name: '保存' }).click()
    await expectMessage(page, '订阅用户已更新')
    await expect.poll(() => row(page, '张经理').textContent()).toMatch(/zhang@example\.com.*0\.00 GB \/ 5\.00 GB.*月付/)
    expect(await getApi(`/subscribers/${added.id}`)).toMatchObject({ email: 'zhang@example.com', remark: '月付', traffic_limit: 5 * GB, is_enabled: true })

    await moreAction('张经理', '删除')
    await page.locator('.n-dialog', { hasText: '删除订阅用户「张经理」？' }).waitFor()
    await cancelDialog()
    expect((await callApi('GET', `/subscribers/${added.id}`)).status).toBe(200)
    await moreAction('张经理', '删除')
    await confirmDialog(page)
    await expectMessage(page, '删除成功')
    await expect.poll(() => page.locator('.n-data-table-tr', { hasText: '张经理' }).count()).toBe(0)
    expect((await callApi('GET', `/subscribers/${added.id}`)).status).toBe(404)
    expect(await serverClients(node.id)).not.toContain(onServer)
  })

  it('deletes nodes only after confirmation, which takes the service off the server', async () => {
    await visit('/nodes')
    await moreAction('osaka-01', '删除')
    await page.locator('.n-dialog', { hasText: '删除节点「osaka-01」？' }).waitFor()
    await page.locator('.n-dialog', { hasText: /该节点的订阅用户（\d+ 个）会保留/ }).waitFor()
    await cancelDialog()
    expect((await callApi('GET', `/nodes/${node.id}`)).status).toBe(200)

    await moreAction('osaka-01', '删除')
    await confirmDialog(page)
    await expectMessage(page, '删除成功')
    await expect.poll(() => page.locator('.n-data-table-tr', { hasText: 'osaka-01' }).count()).toBe(0)
    expect((await callApi('GET', `/nodes/${node.id}`)).status).toBe(404)
    expect(await serviceRuns(node.id)).toBe(false)

    // The failed node goes too, though its server cannot be reached: the
    // page says that its service may still run there, and the trail why.
    await moreAction('broken-01', '删除')
    await confirmDialog(page)
    await page.locator('.n-message--warning-type', { hasText: '节点「broken-01」的记录已删除，但服务器上的节点服务未能停止，可能仍在运行' }).waitFor()
    await expect.poll(() => page.locator('.n-data-table-tr', { hasText: 'broken-01' }).count()).toBe(0)
    const [stop] = (await getApi('/events?action=stop&ok=false')).items
    expect(stop).toMatchObject({ object_type: 'node', object_name: 'broken-01' })
    expect(stop.reason).toMatch(/^删除时未能停止服务器上的节点服务: /)
  })

  it('keeps a failed deployment in the task list, whose retry runs it again as a new task', async () => {
    await visit('/customers')
    await page.getByRole('button', { name: '任务' }).click()
    const drawer = page.locator('.task-drawer')
    const failed = drawer.locator('.task', { hasText: '部署节点: broken-01 @ 断线中转' }).first()
    const result = failed.locator('.task-result')
    await expect(result.textContent()).resolves.toContain('部署失败：部署脚本执行失败：连接失败：连接被拒绝')
    await expect(result.getAttribute('title')).resolves.toBe('部署失败: 部署脚本执行失败: 连接失败: Connection refused')
    await failed.getByRole('button', { name: /查看记录/ }).click()
    await failed.locator('[data-task-log] .line', { hasText: '[*] 连接服务器 断线中转' }).waitFor()
    await screenshot(page, 'tasks')
    const before = (await getApi('/tasks')).items.length
    await failed.getByRole('button', { name: '重试' }).click()
    await expect.poll(async () => (await getApi('/tasks')).items.length).toBe(before + 1)
    const [again] = (await getApi('/tasks')).items
    expect(again).toMatchObject({ kind: 'deploy', object: { name: 'broken-01 @ 断线中转' } })
    await expect.poll(async () => (await getApi(`/tasks/${again.id}`)).state).toBe('failed')
    // Its end is announced, and the retried deployment's log opened at once.
    await page.locator('.n-notification', { hasText: '部署节点: broken-01 @ 断线中转 · 失败' }).waitFor()
    await drawer.locator(`.task[data-task-id="${again.id}"] [data-task-log] .line`, { hasText: '[!] 部署失败' }).waitFor()
  })

  it('runs under the panel\'s content security policy without a refusal', () => expectPagePolicy(page))
})
