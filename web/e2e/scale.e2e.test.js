// The panel at a real business's size: 200 customers, 30 servers, 60 SK5s
// and 100 nodes, made through the API. Every picker finds any row by typing,
// whatever page of the list it is on, and shows what tells rows apart.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import {
  callApi as callApiOf, closedPort, createRecord, dialog, launchBrowser, newPage, openPage, screenshot, signIn,
} from './browser.js'

let browser
let page
const scene = { studio: null, servers: [], deadServer: null, proxies: {} }

const callApi = (method, path, body) => callApiOf(page, method, path, body)
const create = (path, body) => createRecord(page, path, body)

// `count` calls of `make(i)`, `width` at a time.
async function inBatches(count, width, make) {
  const out = []
  for (let i = 0; i < count; i += width) {
    const batch = []
    for (let j = i; j < Math.min(count, i + width); j++) batch.push(make(j))
    out.push(...(await Promise.all(batch)))
  }
  return out
}

const pad = (n) => String(n).padStart(3, '0')

beforeAll(async () => {
  browser = await launchBrowser()
  page = await newPage(browser, { timezoneId: 'Asia/Shanghai' })
  await signIn(page)

  // The oldest customer: the lists show the newest first, so it is far
  // beyond the first hundred. Its expiry is the end of a day in Shanghai,
  // on the panel's UTC clock.
  scene.studio = await create('/customers', { name: '张三工作室', contact: '微信 zs_studio', expire_at: '2027-03-31T15:59:59' })
  await inBatches(199, 20, (i) => create('/customers', { name: `规模客户${pad(i + 1)}`, contact: `1380000${pad(i + 1)}` }))

  // Servers nobody listens for: a deployment fails at once and leaves its node.
  const port = await closedPort()
  scene.deadServer = await create('/servers', { name: '规模中转00', ip: '127.0.0.1', ssh_port: port, ssh_password: 'x', region: '香港' })
  scene.servers = await inBatches(29, 10, (i) =>
    create('/servers', { name: `规模中转${String(i + 1).padStart(2, '0')}`, ip: `127.0.0.1`, ssh_port: port, ssh_password: 'x' }),
  )

  // SK5s: one untested and one that failed its test on the loopback address,
  // and 58 others.
  scene.proxies.failed = await create('/socks5', { ip: '127.0.0.1', port: await closedPort(), username: 'zhang', remark: '张三备用', region: '香港' })
  scene.proxies.untested = await create('/socks5', { ip: '127.0.0.1', port: await closedPort(), username: 'li', remark: '李四', region: '日本' })
  await callApi('POST', `/socks5/${scene.proxies.failed}/test`)
  await inBatches(58, 20, (i) => create('/socks5', { ip: `10.77.${Math.floor(i / 10)}.${i + 1}`, port: 1080 }))

  // 100 nodes of the oldest customer, all left in error by their server.
  await inBatches(100, 10, (i) =>
    callApi('POST', '/nodes/deploy', {
      customer_id: scene.studio, server_id: scene.deadServer, socks5_id: scene.proxies.failed, name: `张三节点${pad(i + 1)}`, listen_port: 30001 + i,
    }),
  )
  const nodes = await (await callApi('GET', `/nodes?customer_id=${scene.studio}&page_size=1`)).json()
  expect(nodes.total).toBe(100)
}, 300000)

afterEach(async ({ task }) => {
  if (task.result?.state === 'fail') await screenshot(page, `failed-scale-${task.name.slice(0, 40)}`).catch(() => {})
})

afterAll(async () => {
  await browser?.close()
})

const visit = (path) => openPage(page, path)

// Types `text` into a picker and waits for an option holding `expected`.
async function search(picker, text, expected) {
  await picker.click()
  await picker.locator('input').fill(text)
  const option = page.locator('.n-base-select-option', { hasText: expected }).first()
  await option.waitFor()
  return option
}

// The picker inside the form item labelled `label` of `scope`.
function pickerOf(scope, label) {
  return scope.locator('.n-form-item', { has: page.locator('.n-form-item-label__text', { hasText: label }) }).locator('.remote-picker')
}

describe('pickers at scale', () => {
  it('the deploy dialog finds a customer, a server and a SK5 beyond the first hundred, with what tells them apart', async () => {
    await visit('/nodes')
    await page.getByRole('button', { name: '部署节点' }).click()
    const form = dialog(page, '部署节点')

    const customer = await search(pickerOf(form, '客户'), '张三', '张三工作室')
    await expect.poll(() => customer.textContent()).toContain('微信 zs_studio')
    expect(await customer.textContent()).toContain('到期 2027-03-31')
    await customer.click()
    // The box shows the name alone.
    expect((await pickerOf(form, '客户').innerText()).trim()).toBe('张三工作室')

    const server = await search(pickerOf(form, '中转服务器'), '规模中转00', '规模中转00')
    expect(await server.textContent()).toMatch(/127\.0\.0\.1.*100 个节点/)
    await server.click()

    // SK5s on the loopback address: the untested one before the failed one,
    // each marked.
    await search(pickerOf(form, 'SK5出口'), '127.0.0.1', '张三备用')
    await screenshot(page, 'picker-socks5')
    const options = await page.locator('.n-base-select-option').allInnerTexts()
    const untested = options.findIndex((t) => t.includes('李四'))
    const failed = options.findIndex((t) => t.includes('张三备用'))
    expect(untested).toBeGreaterThanOrEqual(0)
    expect(failed).toBeGreaterThan(untested)
    expect(options[untested]).toContain('未测试')
    expect(options[failed]).toMatch(/不可用[\s\S]*用户 zhang · 张三备用/)
    await page.keyboard.press('Escape')
  })

  it('the list filters and owner fields find any row by typing', async () => {
    await visit('/nodes')
    const filter = page.locator('.remote-picker-customer').first()
    const option = await search(filter, '张三工作', '张三工作室')
    await option.click()
    await expect.poll(() => page.locator('.n-pagination').innerText()).toContain('100')

    await visit('/subscribers')
    const node = await search(page.locator('.remote-picker-node'), '张三节点001', '张三节点001')
    const listed = page.waitForRequest((request) => /\/api\/subscribers\/node\/\d+/.test(request.url()))
    await node.click()
    const picked = (await (await callApi('GET', `/nodes?keyword=${encodeURIComponent('张三节点001')}&page_size=1`)).json()).items[0]
    expect(new URL((await listed).url()).pathname).toBe(`/api/subscribers/node/${picked.id}`)

    // An owner field at creation: the oldest of the numbered customers.
    await visit('/domains')
    await page.getByRole('button', { name: /添加域名/ }).click()
    const owner = await search(pickerOf(dialog(page, '添加域名'), '所属客户'), '规模客户001', '规模客户001')
    expect(await owner.textContent()).toContain('1380000001')
  })

  it('the dashboard leads from its five node alerts to all nodes in error', async () => {
    const inError = (await (await callApi('GET', '/nodes?status=error&page_size=1')).json()).total
    expect(inError).toBeGreaterThanOrEqual(100)
    await visit('/dashboard')
    await expect.poll(() => page.locator('.alert-item', { hasText: '节点异常' }).count()).toBe(5)
    const more = page.locator('.alert-more', { hasText: `全部 ${inError} 个异常节点` })
    await more.waitFor()
    await screenshot(page, 'dashboard-more-alerts')
    await more.click()
    await page.waitForURL((url) => url.pathname === '/nodes' && url.searchParams.get('status') === 'error')
    await expect.poll(() => page.locator('.n-pagination').innerText()).toContain(`共 ${inError} 条`)
  })

  it('keeps every column of the nodes page in view at 1440 px, beside the actions', async () => {
    await visit('/nodes')
    await page.locator('.n-data-table-tr', { hasText: '张三节点' }).first().waitFor()
    const hidden = await page.evaluate(() => {
      const table = document.querySelector('.n-data-table')
      const edge = table.querySelector('.n-data-table-th--fixed-right').getBoundingClientRect().left
      return [...table.querySelectorAll('.n-data-table-th')]
        .filter((th) => !th.classList.contains('n-data-table-th--fixed-right') && th.getBoundingClientRect().right > edge + 1)
        .map((th) => th.textContent.trim())
    })
    expect(hidden).toEqual([])
    await screenshot(page, 'nodes-at-scale')
  })
})
