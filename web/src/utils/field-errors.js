// The panel's refusals that belong to one field of a form: the entries of a
// 422 answer (by the last part of their `loc`) and the few 400 texts that
// name what was typed into one field. The open form shows them at the field;
// whatever no field of it takes goes to a message as before.

const fieldTexts = {
  域名已存在: 'domain',
  当前密码错误: 'old_password',
  新密码至少6位: 'new_password',
  新密码最多72字节: 'new_password',
  新密码包含非法字符: 'new_password',
  'TLS-WS 节点需要绑定域名': 'domain_id',
}

// A validation entry in the operator's words.
export function entryText(entry) {
  const ctx = entry.ctx ?? {}
  switch (entry.type) {
    case 'missing':
      return '必填'
    case 'greater_than_equal':
      return `不能小于 ${ctx.ge}`
    case 'greater_than':
      return `须大于 ${ctx.gt}`
    case 'less_than_equal':
      return `不能大于 ${ctx.le}`
    case 'less_than':
      return `须小于 ${ctx.lt}`
    case 'string_too_short':
      return ctx.min_length === 1 ? '不能为空' : `至少 ${ctx.min_length} 个字符`
    case 'string_too_long':
      return `最多 ${ctx.max_length} 个字符`
    case 'int_parsing':
    case 'int_type':
    case 'int_from_float':
    case 'int_parsing_size':
      return '请输入整数'
    case 'float_parsing':
    case 'float_type':
      return '请输入数字'
    case 'enum':
      return `只能是 ${ctx.expected ?? '列出的值之一'}`
    case 'datetime_parsing':
    case 'datetime_type':
    case 'datetime_from_date_parsing':
      return '时间格式不正确'
    default:
      return entry.msg ?? '取值不正确'
  }
}

// { path: text } of the parts of `error` that one of `paths` takes, and
// whether anything was left over.
export function splitFieldErrors(error, paths) {
  const fields = {}
  let rest = false
  const detail = error?.detail
  if (error?.status === 422 && Array.isArray(detail)) {
    for (const entry of detail) {
      const loc = Array.isArray(entry?.loc) ? entry.loc : []
      const name = loc[loc.length - 1]
      if (typeof name === 'string' && paths.includes(name) && !(name in fields)) fields[name] = entryText(entry)
      else rest = true
    }
  } else if (error?.status === 400 && typeof detail === 'string' && paths.includes(fieldTexts[detail])) {
    fields[fieldTexts[detail]] = detail
  } else {
    rest = true
  }
  return { fields, rest }
}

// The forms on screen, the last opened last.
const openForms = []

export function registerForm(form) {
  openForms.push(form)
  return () => {
    const at = openForms.indexOf(form)
    if (at >= 0) openForms.splice(at, 1)
  }
}

// Hands the parts of `error` that belong to a field of the form on top to
// it; true when nothing is left for a message.
export function reportToOpenForm(error) {
  const form = openForms[openForms.length - 1]
  if (!form) return false
  const { fields, rest } = splitFieldErrors(error, form.paths())
  if (Object.keys(fields).length) form.show(fields)
  return Object.keys(fields).length > 0 && !rest
}
