// Cells shared by the list pages.
import { h } from 'vue'
import { NButton, NSpace } from 'naive-ui'
import StatusTag from '../components/StatusTag.vue'
import { formatDateTime } from './format.js'

// A row of small text buttons; `busy` shows a spinner on one while it runs.
export function actions(buttons) {
  return h(NSpace, { size: 4, wrap: true }, () =>
    buttons
      .filter((b) => !b.hidden)
      .map((b) =>
        h(
          NButton,
          { size: 'small', text: true, type: b.type ?? 'primary', loading: Boolean(b.busy), disabled: Boolean(b.disabled), onClick: b.onClick },
          () => b.label,
        ),
      ),
  )
}

export const statusColumn = (title = '状态', key = 'status') => ({
  title,
  key,
  width: 90,
  render: (row) => h(StatusTag, { value: row[key] }),
})

export const timeColumn = (title, key, width = 165) => ({
  title,
  key,
  width,
  render: (row) => formatDateTime(row[key]),
})
