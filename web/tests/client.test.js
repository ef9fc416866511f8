import { describe, expect, it, vi } from 'vitest'
import { ApiError, TOKEN_KEY, createClient, errorMessage, queryString } from '../src/api/client.js'

function memoryStorage(initial = {}) {
  const data = new Map(Object.entries(initial))
  return {
    getItem: (k) => (data.has(k) ? data.get(k) : null),
    setItem: (k, v) => data.set(k, String(v)),
    removeItem: (k) => data.delete(k),
  }
}

// A fetch that records its calls and answers from a list, one per call.
function fakeFetch(...answers) {
  const calls = []
  const fn = vi.fn(async (url, init) => {
    calls.push({ url, init })
    const a = answers.shift()
    if (a instanceof Error) throw a
    const text = a.body === undefined ? '' : typeof a.body === 'string' ? a.body : JSON.stringify(a.body)
    return { ok: a.status >= 200 && a.status < 300, status: a.status, text: async () => text }
  })
  return { fn, calls }
}

describe('errorMessage', () => {
  it.each([
    ['a detail text', 404, { detail: '客户不存在' }, '客户不存在'],
    [
      'each entry of a validation list, without the body/query prefix',
      422,
      {
        detail: [
          { type: 'string_too_short', loc: ['body', 'name'], msg: 'String should have at least 1 character' },
          { type: 'less_than_equal', loc: ['query', 'page_size'], msg: 'Input should be less than or equal to 100' },
          { type: 'missing', loc: ['body', 'items', 0, 'port'], msg: 'Field required' },
        ],
      },
      'name: String should have at least 1 character\npage_size: Input should be less than or equal to 100\nitems.0.port: Field required',
    ],
    ['a plain-text failure', 500, 'Internal Server Error', 'Internal Server Error'],
    ['nothing readable', 502, null, '请求失败 (HTTP 502)'],
    ['an empty list', 422, { detail: [] }, '请求失败 (HTTP 422)'],
  ])('%s', (_name, status, body, expected) => {
    expect(errorMessage(status, body)).toBe(expected)
  })
})

describe('queryString', () => {
  it('keeps set values only and encodes them', () => {
    expect(queryString({ page: 1, keyword: 'a b&c', status: null, customer_id: undefined, x: '' })).toBe('?page=1&keyword=a+b%26c')
    expect(queryString({ a: null })).toBe('')
    expect(queryString(undefined)).toBe('')
    expect(queryString({ is_own: false, id: 0 })).toBe('?is_own=false&id=0')
  })
})

describe('createClient', () => {
  it('sends the stored token, JSON bodies and query parameters, and answers the parsed body', async () => {
    const { fn, calls } = fakeFetch({ status: 200, body: { id: 7 } }, { status: 200, body: '' })
    const api = createClient({ fetchImpl: fn, storage: memoryStorage({ [TOKEN_KEY]: 'tok' }) })
    expect(await api.post('/customers', { name: '张三' }, { page: 2 })).toEqual({ id: 7 })
    expect(calls[0].url).toBe('/api/customers?page=2')
    expect(calls[0].init.method).toBe('POST')
    expect(calls[0].init.headers).toEqual({ Authorization: 'Bearer tok', 'Content-Type': 'application/json' })
    expect(JSON.parse(calls[0].init.body)).toEqual({ name: '张三' })

    expect(await api.del('/domains/3')).toBeNull()
    expect(calls[1].init).toEqual({ method: 'DELETE', headers: { Authorization: 'Bearer tok' } })
  })

  it('forgets the token and calls the handler on a refused token, but not on a wrong password', async () => {
    const storage = memoryStorage({ [TOKEN_KEY]: 'old' })
    const { fn } = fakeFetch(
      { status: 401, body: { detail: 'Token无效或已过期' } },
      { status: 401, body: { detail: '密码错误' } },
    )
    const api = createClient({ fetchImpl: fn, storage })
    const onUnauthorized = vi.fn()
    api.setUnauthorizedHandler(onUnauthorized)

    const refused = await api.get('/dashboard').catch((e) => e)
    expect(refused).toBeInstanceOf(ApiError)
    expect(refused).toMatchObject({ status: 401, message: 'Token无效或已过期' })
    expect(storage.getItem(TOKEN_KEY)).toBeNull()
    expect(onUnauthorized).toHaveBeenCalledTimes(1)
    expect(api.isLoggedIn()).toBe(false)

    await expect(api.login('wrong')).rejects.toMatchObject({ status: 401, message: '密码错误' })
    expect(onUnauthorized).toHaveBeenCalledTimes(1)
  })

  it('throws the detail of other failures and keeps the token', async () => {
    const storage = memoryStorage({ [TOKEN_KEY]: 't' })
    const { fn } = fakeFetch({ status: 400, body: { detail: '该服务器下有节点，无法删除' } }, new TypeError('Failed to fetch'))
    const api = createClient({ fetchImpl: fn, storage })
    await expect(api.del('/servers/1')).rejects.toMatchObject({ status: 400, message: '该服务器下有节点，无法删除' })
    await expect(api.get('/servers')).rejects.toMatchObject({ status: 0, message: '无法连接到面板，请检查网络' })
    expect(storage.getItem(TOKEN_KEY)).toBe('t')
  })

  it('keeps the token of a login and drops it at logout even when the call fails', async () => {
    const storage = memoryStorage()
    const { fn, calls } = fakeFetch({ status: 200, body: { access_token: 'new', token_type: 'bearer' } }, new TypeError('offline'))
    const api = createClient({ fetchImpl: fn, storage })
    await api.login('secret')
    expect(calls[0].init.headers.Authorization).toBeUndefined()
    expect(JSON.parse(calls[0].init.body)).toEqual({ password: 'secret' })
    expect(storage.getItem(TOKEN_KEY)).toBe('new')
    await expect(api.logout()).rejects.toBeInstanceOf(ApiError)
    expect(storage.getItem(TOKEN_KEY)).toBeNull()
  })

  it('sends the second factor beside the password and hands back the answer that asks for it', async () => {
    const storage = memoryStorage()
    const { fn, calls } = fakeFetch(
      { status: 401, body: { detail: '请输入两步验证码（或恢复码）', otp_required: true } },
      { status: 200, body: { access_token: 'with-code', token_type: 'bearer' } },
    )
    const api = createClient({ fetchImpl: fn, storage })
    const onUnauthorized = vi.fn()
    api.setUnauthorizedHandler(onUnauthorized)
    const asked = await api.login('secret').catch((e) => e)
    expect(asked).toMatchObject({ status: 401, message: '请输入两步验证码（或恢复码）', body: { otp_required: true } })
    expect(storage.getItem(TOKEN_KEY)).toBeNull()
    await api.login('secret', { otp: '123456' })
    expect(JSON.parse(calls[1].init.body)).toEqual({ password: 'secret', otp: '123456' })
    expect(storage.getItem(TOKEN_KEY)).toBe('with-code')
    expect(onUnauthorized).not.toHaveBeenCalled()
  })

  it('passes the refusal to the handler and takes over the token a renewal brings', async () => {
    const storage = memoryStorage({ [TOKEN_KEY]: 'old' })
    const { fn } = fakeFetch(
      { status: 200, body: { message: '已退出其他登录', access_token: 'renewed', token_type: 'bearer' } },
      { status: 401, body: { detail: '登录已过期，请重新登录' } },
    )
    const api = createClient({ fetchImpl: fn, storage })
    const onUnauthorized = vi.fn()
    api.setUnauthorizedHandler(onUnauthorized)
    api.adoptToken(await api.post('/auth/logout-others'))
    expect(storage.getItem(TOKEN_KEY)).toBe('renewed')
    api.adoptToken({ message: 'no token here' })
    expect(storage.getItem(TOKEN_KEY)).toBe('renewed')
    await api.get('/customers').catch(() => {})
    expect(onUnauthorized).toHaveBeenCalledWith('登录已过期，请重新登录')
  })
})
