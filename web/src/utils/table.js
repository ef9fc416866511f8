// Cells shared by the list pages.
import { h } from 'vue'
import { NButton, NDropdown, NSpace } from 'naive-ui'
import StatusTag from '../components/StatusTag.vue'
import { formatDateTime } from './format.js'

const textButton = (b) =>
  h(
    NButton,
    { size: 'small', text: true, type: b.type ?? 'primary', loading: Boolean(b.busy), onClick: b.onClick },
    () => b.label,
  )

// A row of small text buttons; `busy` shows a spinner on one while it runs.
// The rarer actions go into a "更多" menu.
export function actions(buttons, more = []) {
  const row = buttons.map(textButton)
  if (more.length) {
    const options = more.map((b, i) => ({ key: i, label: b.label, props: b.type === 'error' ? { style: 'color: #d03050' } : undefined }))
    row.push(
      h(NDropdown, { trigger: 'click', options, onSelect: (i) => more[i].onClick() }, () =>
        textButton({ label: '更多', busy: more.some((b) => b.busy) }),
      ),
    )
  }
  return h(NSpace, { size: 8, wrap: false }, () => row)
}

export const statusColumn = (title = '状态', key = 'status') => ({
  title,
  key,
  width: 90,
  render: (row) => h(StatusTag, { value: row[key] }),
})

// The main text of a cell with a quieter line under it.
export const twoLines = (main, second) =>
  h('span', [main, ' ', second ? h('span', { style: 'display: block; color: #808695; font-size: 12px' }, second) : null])

// A time as its date over its clock reading, so that a table of many
// columns fits beside its actions.
const stackedTime = (value) => {
  const text = formatDateTime(value)
  return text === '-' ? text : twoLines(...text.split(' '))
}

export const timeColumn = (title, key, width = 110) => ({
  title,
  key,
  width,
  render: (row) => stackedTime(row[key]),
})

// A text that may be empty, shown as "-".
export const textColumn = (title, key, extra = {}) => ({ title, key, render: (row) => row[key] || '-', ...extra })

export const actionsColumn = (width, render) => ({ title: '操作', key: 'actions', width, fixed: 'right', render })
