// The notice shown when a task ends, on whatever page the operator is.
// Loaded the first time one is shown, with a notification area of its own.
import { createDiscreteApi, zhCN } from 'naive-ui'
import { explainFailure } from './remote-errors.js'
import { taskStates, taskTitle } from './tasks.js'

const { notification } = createDiscreteApi(['notification'], {
  configProviderProps: { locale: zhCN },
  notificationProviderProps: { placement: 'bottom-right' },
})

export function noticeTaskEnd(task) {
  notification.create({
    type: taskStates[task.state]?.type ?? 'info',
    title: `${taskTitle(task)} · ${taskStates[task.state]?.label ?? task.state}`,
    content: explainFailure(task.result).summary,
    duration: task.state === 'succeeded' ? 5000 : 15000,
    keepAliveOnHover: true,
  })
}
