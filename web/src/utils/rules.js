// Form rules shared by the pages: what the panel would refuse, or would take
// although it cannot be meant, is refused at the field before sending. No
// value is changed behind the operator's back: a port out of range is an
// error, not the nearest bound.

const DOTTED_QUAD = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/
const HOST_NAME = /^(?=.{1,253}$)([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z][a-z0-9-]{0,61}[a-z0-9]$/i

const blank = (value) => value === null || value === undefined || String(value).trim() === ''
const triggers = ['blur', 'input', 'change']

// Text that must hold more than white space.
export function requiredText(message) {
  return { required: true, trigger: triggers, validator: (_rule, value) => (blank(value) ? new Error(message) : true) }
}

export const isWholeIn = (value, min, max) => Number.isInteger(value) && value >= min && value <= max

// A whole number within [min, max]; empty is allowed unless `required`.
export function wholeNumber(label, min, max, { required = true } = {}) {
  return {
    trigger: triggers,
    validator: (_rule, value) => {
      if (value === null || value === undefined || value === '') return required ? new Error(`请输入${label}`) : true
      if (!Number.isInteger(value)) return new Error(`${label}须为整数`)
      if (value < min || value > max) return new Error(`${label}须在 ${min}–${max} 之间`)
      return true
    },
  }
}

export const portRule = (label = '端口', options) => wholeNumber(label, 1, 65535, options)

export function isAddress(value) {
  const text = String(value ?? '').trim()
  return DOTTED_QUAD.test(text) || HOST_NAME.test(text) || isIPv6(text)
}

function isIPv6(text) {
  if (!text.includes(':') || !/^[0-9a-f:.]+$/i.test(text)) return false
  try {
    return new URL(`http://[${text}]/`).hostname.length > 2
  } catch {
    return false
  }
}

// An IPv4 or IPv6 address or a host name.
export function addressRule(label = 'IP地址') {
  return {
    required: true,
    trigger: triggers,
    validator: (_rule, value) => {
      if (blank(value)) return new Error(`请输入${label}`)
      return isAddress(value) ? true : new Error(`${label}格式不正确，例如 203.0.113.10`)
    },
  }
}

// A domain as the panel stores it: trimmed, lower case, no scheme, no path.
export function normalizeDomain(value) {
  return String(value ?? '').trim().toLowerCase()
}

export function domainProblem(value) {
  const text = normalizeDomain(value)
  if (!text) return '请输入域名'
  if (/^[a-z][a-z0-9+.-]*:\/\//.test(text)) return '只填写域名，不要带 http:// 或 https://'
  if (/[/?#]/.test(text)) return '只填写域名，不要带路径'
  if (/\s/.test(text)) return '域名不能包含空格'
  if (!HOST_NAME.test(text)) return '域名格式不正确，例如 node1.example.com'
  return null
}

export function domainRule() {
  return {
    required: true,
    trigger: triggers,
    validator: (_rule, value) => {
      const problem = domainProblem(value)
      return problem ? new Error(problem) : true
    },
  }
}

// Pasted server details as the panel's reader takes them: a full-width colon
// is a colon, "IP地址" and "服务器IP" are the address label.
export function normalizePastedServer(text) {
  return String(text ?? '')
    .replace(/：/g, ':')
    .replace(/(服务器)?IP\s*地址/gi, 'IP')
    .replace(/服务器IP/gi, 'IP')
}

// A traffic limit in GB: 0 (no limit) or more, at most two decimals.
export const limitRule = {
  trigger: triggers,
  validator: (_rule, value) => {
    if (value === null || value === undefined || value === '') return true
    if (typeof value !== 'number' || Number.isNaN(value) || value < 0) return new Error('流量限额不能小于 0')
    if (Math.round(value * 100) !== value * 100) return new Error('流量限额最多两位小数')
    return true
  },
}
