// Every page at a desktop's and at a phone's size, once the other files
// have filled the panel: a screenshot of each, and nothing reaching past
// the window's edges. On the phone: the menu as a drawer, the task list and
// a form that fit the screen.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { baseUrl, dialog, launchBrowser, newPage, screenshot } from './browser.js'

const password = process.env.VELMORA_PASSWORD
const sizes = { desktop: { width: 1440, height: 900 }, phone: { width: 390, height: 844 } }
const paths = ['dashboard', 'customers', 'servers', 'socks5', 'domains', 'nodes', 'subscribers', 'events', 'logs', 'account']

let browser

beforeAll(async () => {
  browser = await launchBrowser()
})

afterAll(async () => {
  await browser?.close()
})

async function signedIn(viewport) {
  const page = await newPage(browser, { viewport })
  await page.goto(baseUrl + '/login')
  await page.locator('input[type="password"]').fill(password)
  await page.getByRole('button', { name: '登录' }).click()
  await page.waitForURL((url) => !url.pathname.startsWith('/login'))
  return page
}

// What reaches past the window's left or right edge, apart from what sits
// in something made to scroll sideways (a table, a log, a tab bar).
function overflowing(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth
    const found = []
    if (document.documentElement.scrollWidth > width) found.push(`the page scrolls sideways: ${document.documentElement.scrollWidth}px`)
    for (const el of document.querySelectorAll('body *')) {
      const rect = el.getBoundingClientRect()
      if (rect.width === 0 || rect.height === 0) continue
      if (rect.right <= width + 1 && rect.left >= -1) continue
      if (el.closest('.n-data-table-base-table, .n-data-table-base-table-header, pre, .n-tabs-nav-scroll-content')) continue
      if (getComputedStyle(el).visibility === 'hidden') continue
      found.push(`${el.tagName.toLowerCase()}.${[...el.classList].join('.')} (${Math.round(rect.left)}–${Math.round(rect.right)}px)`)
    }
    return found.slice(0, 8)
  })
}

// Header cells under the fixed actions column as the page opens: at the
// desktop size every column is in view without scrolling sideways.
async function hiddenUnderActions(page) {
  return page.evaluate(() => {
    const table = document.querySelector('.n-data-table')
    const actions = table?.querySelector('.n-data-table-th--fixed-right')
    if (!actions) return []
    const edge = actions.getBoundingClientRect().left
    return [...table.querySelectorAll('.n-data-table-th')]
      .filter((th) => th !== actions && th.getBoundingClientRect().right > edge + 1)
      .map((th) => th.textContent.trim())
  })
}

async function settle(page, path) {
  await page.goto(`${baseUrl}/${path}`)
  await page.locator('.n-layout-header').waitFor()
  await page.waitForLoadState('networkidle')
}

function inside(box, viewport) {
  return box.x >= 0 && box.y >= 0 && box.x + box.width <= viewport.width + 1 && box.y + box.height <= viewport.height + 1
}

describe.sequential('every page at two sizes', () => {
  for (const [size, viewport] of Object.entries(sizes)) {
    it(`shows every page at ${viewport.width}×${viewport.height} with nothing past the window's edges`, async () => {
      const page = await signedIn(viewport)
      for (const path of paths) {
        await settle(page, path)
        await screenshot(page, `page-${path}-${size}`)
        expect(await overflowing(page), `${path} at ${size} size`).toEqual([])
        if (size === 'desktop') expect(await hiddenUnderActions(page), `${path}: columns under the actions`).toEqual([])
      }
      await page.context().close()
    })
  }

  it('offers the menu as a drawer on a phone, and the task list and forms fit its screen', async () => {
    const viewport = sizes.phone
    const page = await signedIn(viewport)
    await settle(page, 'dashboard')
    await expect(page.locator('.n-layout-sider').count()).resolves.toBe(0)
    await page.getByRole('button', { name: '菜单' }).click()
    const menu = page.locator('.n-drawer .n-menu')
    await menu.waitFor()
    await screenshot(page, 'phone-menu')
    expect(inside(await page.locator('.n-drawer').boundingBox(), viewport)).toBe(true)
    await menu.locator('.n-menu-item', { hasText: '客户管理' }).click()
    await page.waitForURL((url) => url.pathname === '/customers')
    await expect.poll(() => page.locator('.n-drawer').count()).toBe(0)

    await page.getByRole('button', { name: '新建客户' }).click()
    const form = dialog(page, '新建客户')
    await form.waitFor()
    await screenshot(page, 'phone-form')
    expect(inside(await form.boundingBox(), viewport)).toBe(true)
    expect(await overflowing(page)).toEqual([])
    await form.getByRole('button', { name: '取消' }).click()

    await page.getByRole('button', { name: '任务' }).click()
    const tasks = page.locator('.task-drawer')
    await tasks.locator('.task').first().waitFor()
    await screenshot(page, 'phone-tasks')
    expect(inside(await page.locator('.n-drawer').boundingBox(), viewport)).toBe(true)
    expect(await overflowing(page)).toEqual([])
    await page.context().close()
  })
})
