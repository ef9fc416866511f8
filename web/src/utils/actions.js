// Feedback shared by every page: API errors as messages, confirmation before
// destructive actions, copying to the clipboard.
import { h, reactive, ref } from 'vue'
import { NButton, useDialog, useMessage } from 'naive-ui'
import { api } from '../api/index.js'
import { reportToOpenForm } from './field-errors.js'
import { explainFailure } from './remote-errors.js'

// Error messages on screen, by their text.
const openErrors = new Map()

async function writeClipboard(text) {
  // The clipboard API needs a secure context; the panel is often reached over
  // plain HTTP on an address, where only the older copy command works.
  if (navigator.clipboard && window.isSecureContext) {
    await navigator.clipboard.writeText(text)
    return
  }
  const area = document.createElement('textarea')
  area.value = text
  area.setAttribute('readonly', '')
  area.style.position = 'fixed'
  area.style.opacity = '0'
  document.body.appendChild(area)
  area.select()
  const ok = document.execCommand('copy')
  document.body.removeChild(area)
  if (!ok) throw new Error('copy refused')
}

export function useActions() {
  const message = useMessage()
  const dialog = useDialog()

  // A remote failure reads in Chinese; the raw output is one click away.
  // The same failure again replaces its message rather than piling up. A
  // refusal of what was typed into the open form is shown at its field.
  function showError(error) {
    if (reportToOpenForm(error)) return
    const { summary, raw } = explainFailure(error?.message || String(error))
    openErrors.get(summary)?.destroy()
    const shown = show(summary, raw)
    openErrors.set(summary, shown)
    shown.onAfterLeave = () => openErrors.get(summary) === shown && openErrors.delete(summary)
  }

  function show(summary, raw) {
    if (!raw) return message.error(summary, { duration: 6000, closable: true })
    return message.error(
      () =>
        h('span', [
          summary,
          ' ',
          h(NButton, { text: true, type: 'primary', size: 'small', onClick: () => showDetail(raw) }, () => '查看详情'),
        ]),
      { duration: 10000, closable: true },
    )
  }

  function showDetail(raw, title = '详细信息') {
    dialog.create({
      title,
      content: () => h('pre', { class: 'failure-detail' }, raw),
      positiveText: '关闭',
      style: 'width: 640px',
    })
  }

  // Runs `work`; shows `success` when given and the error text when it fails.
  // Answers the work's result, or undefined after a failure.
  async function run(work, success) {
    try {
      const result = await work()
      if (success) message.success(typeof success === 'function' ? success(result) : success)
      return result
    } catch (error) {
      showError(error)
      return undefined
    }
  }

  function confirm(content, { title = '确认操作', positiveText = '确定' } = {}) {
    return new Promise((resolve) => {
      dialog.warning({
        title,
        content,
        positiveText,
        negativeText: '取消',
        onPositiveClick: () => resolve(true),
        onNegativeClick: () => resolve(false),
        onClose: () => resolve(false),
        onMaskClick: () => resolve(false),
      })
    })
  }

  async function copy(text) {
    try {
      await writeClipboard(String(text ?? ''))
      message.success('复制成功')
    } catch {
      message.error('复制失败，请手动复制')
    }
  }

  // Opens the record that a link names in its query (`?edit=3`, as the
  // dashboard's alerts link to their objects).
  async function openLinked(route, key, path, open) {
    const id = route.query[key]
    if (!id) return
    const record = await run(() => api.get(`${path}/${id}`))
    if (record) open(record)
  }

  return { message, dialog, run, confirm, copy, showError, showDetail, openLinked }
}

// A paged list of one collection route, with its filters.
export function usePagedList(path, initialFilters = {}, pageSize = 20) {
  const items = ref([])
  const loading = ref(false)
  const error = ref('')
  const filters = reactive({ ...initialFilters })
  const pagination = reactive({
    page: 1,
    pageSize,
    itemCount: 0,
    showSizePicker: true,
    pageSizes: [10, 20, 50, 100],
    prefix: ({ itemCount }) => `共 ${itemCount} 条`,
  })
  const { showError } = useActions()

  async function load() {
    loading.value = true
    try {
      const answer = await api.get(typeof path === 'function' ? path() : path, {
        page: pagination.page,
        page_size: pagination.pageSize,
        ...filters,
      })
      items.value = answer.items
      pagination.itemCount = answer.total
      error.value = ''
    } catch (e) {
      items.value = []
      pagination.itemCount = 0
      error.value = e.message
      showError(e)
    } finally {
      loading.value = false
    }
  }

  function search() {
    pagination.page = 1
    return load()
  }

  function onPage(page) {
    pagination.page = page
    load()
  }

  function onPageSize(size) {
    pagination.pageSize = size
    pagination.page = 1
    load()
  }

  return { items, loading, error, filters, pagination, load, search, onPage, onPageSize }
}

// Create and edit dialog of one collection route: `start(row)` opens it for
// a row (or a new record without one), `save(body, created, updated)` sends
// POST or PUT and reloads the list after success; `remove` deletes a row
// after the operator confirmed `question`.
export function useEditor(path, reload) {
  const open = ref(false)
  const editing = ref(null)
  const saving = ref(false)
  const { run, confirm } = useActions()

  function start(row = null) {
    editing.value = row
    open.value = true
  }

  async function save(body, created, updated) {
    const row = editing.value
    saving.value = true
    const done = await run(() => (row ? api.put(`${path}/${row.id}`, body) : api.post(path, body)), row ? updated : created)
    saving.value = false
    if (done) {
      open.value = false
      reload()
    }
    return done
  }

  async function remove(row, question) {
    if (!(await confirm(question))) return
    if (await run(() => api.del(`${path}/${row.id}`), (a) => a.message)) reload()
  }

  return { open, editing, saving, start, save, remove }
}
