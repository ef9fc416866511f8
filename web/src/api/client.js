// The panel's JSON API under /api: bearer token from the browser's storage,
// errors turned into readable texts, 401 sends the operator back to login.

export const TOKEN_KEY = 'velmora_token'

// `detail`: the answer's own detail (a text, or a list of validation
// entries with their `loc`), for showing an error at its field; `body`: the
// whole answer when it was a JSON object (a login that asks for the second
// factor says so beside the detail).
export class ApiError extends Error {
  constructor(status, message, detail = null, body = null) {
    super(message)
    this.name = 'ApiError'
    this.status = status
    this.detail = detail
    this.body = body
  }
}

// One line per entry of a validation list: where, then what is wrong.
function validationLine(entry) {
  if (!entry || typeof entry !== 'object') return String(entry)
  const where = Array.isArray(entry.loc)
    ? entry.loc.filter((part) => !['body', 'query', 'path'].includes(part)).join('.')
    : ''
  const what = entry.msg ?? ''
  return where ? `${where}: ${what}` : String(what)
}

// The text to show for a failed answer.
export function errorMessage(status, body) {
  const detail = body && typeof body === 'object' ? body.detail : undefined
  if (typeof detail === 'string' && detail) return detail
  if (Array.isArray(detail) && detail.length) return detail.map(validationLine).join('\n')
  if (typeof body === 'string' && body.trim()) return body.trim().slice(0, 300)
  return `请求失败 (HTTP ${status})`
}

// "?a=1&b=x" from the values that are set; empty text when none is.
export function queryString(params) {
  if (!params) return ''
  const pairs = Object.entries(params).filter(([, v]) => v !== undefined && v !== null && v !== '')
  if (!pairs.length) return ''
  return '?' + new URLSearchParams(pairs.map(([k, v]) => [k, String(v)])).toString()
}

async function readBody(res) {
  const text = await res.text()
  if (!text) return null
  try {
    return JSON.parse(text)
  } catch {
    return text
  }
}

export function createClient({
  fetchImpl = (...args) => globalThis.fetch(...args),
  storage = globalThis.localStorage,
  base = '/api',
} = {}) {
  let onUnauthorized = () => {}

  // `taskId`: the id under which the panel lists a long operation, chosen
  // here so that its progress can be followed while the request is open.
  async function request(method, path, { params, body, raw, taskId, signal } = {}) {
    const headers = {}
    const token = storage?.getItem(TOKEN_KEY)
    if (token) headers.Authorization = `Bearer ${token}`
    if (taskId) headers['X-Task-Id'] = taskId
    const init = { method, headers, signal }
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json'
      init.body = JSON.stringify(body)
    }
    let res
    try {
      res = await fetchImpl(base + path + queryString(params), init)
    } catch (error) {
      if (error?.name === 'AbortError') throw error
      throw new ApiError(0, '无法连接到面板，请检查网络')
    }
    if (!res.ok) {
      const body = await readBody(res)
      const message = errorMessage(res.status, body)
      // A wrong password at login is also 401; only a refused token logs out.
      if (res.status === 401 && path !== '/auth/login') {
        storage?.removeItem(TOKEN_KEY)
        onUnauthorized(message)
      }
      const object = body && typeof body === 'object' ? body : null
      throw new ApiError(res.status, message, object ? (object.detail ?? null) : null, object)
    }
    if (raw) return res
    return readBody(res)
  }

  return {
    request,
    get: (path, params) => request('GET', path, { params }),
    post: (path, body, params, options = {}) => request('POST', path, { body, params, ...options }),
    put: (path, body, params) => request('PUT', path, { body, params }),
    del: (path, params) => request('DELETE', path, { params }),
    setUnauthorizedHandler(handler) {
      onUnauthorized = handler
    },
    isLoggedIn: () => Boolean(storage?.getItem(TOKEN_KEY)),
    // `factor`: { otp } or { recovery_code } when two-factor sign-in is on.
    async login(password, factor = {}) {
      const answer = await request('POST', '/auth/login', { body: { password, ...factor } })
      storage?.setItem(TOKEN_KEY, answer.access_token)
      return answer
    },
    // The token an answer brings when the panel ended the earlier ones (a
    // password change, ending the other logins): this window goes on with it.
    adoptToken(answer) {
      if (answer?.access_token) storage?.setItem(TOKEN_KEY, answer.access_token)
      return answer
    },
    async logout() {
      try {
        await request('POST', '/auth/logout')
      } finally {
        storage?.removeItem(TOKEN_KEY)
      }
    },
  }
}
