// The panel's long operations as tasks: the ids the page chooses for them,
// the list the header's bell shows, and the live lines of one task.
import { reactive } from 'vue'
import { api } from '../api/index.js'
import { createEventParser } from './sse.js'

export const taskKinds = {
  deploy: '部署节点',
  server_init: '初始化服务器',
  certificate: '申请证书',
  node_sync_all: '同步全部节点流量',
  node_check_limits: '检查节点限额',
  restart_all: '恢复已停止的节点',
  restore_all: '恢复全部节点配置',
  subscriber_sync_all: '同步订阅用户流量',
  subscriber_check_limits: '检查订阅用户限额',
  backup: '备份',
  traffic_round: '定时流量检查',
  customer_delete: '删除客户',
}

export const taskStates = {
  running: { label: '进行中', type: 'info' },
  succeeded: { label: '成功', type: 'success' },
  failed: { label: '失败', type: 'error' },
  interrupted: { label: '已中断', type: 'warning' },
}

export function taskTitle(task) {
  const kind = taskKinds[task.kind] ?? task.kind
  return task.object?.name ? `${kind}: ${task.object.name}` : kind
}

// A fresh id for the X-Task-Id header. crypto.randomUUID needs a secure
// context, and the panel is often reached over plain HTTP.
function newTaskId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16))
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
}

export const taskList = reactive({ items: [], running: 0, loaded: false })

export async function refreshTasks() {
  const answer = await api.get('/tasks', { limit: 50 })
  taskList.items = answer.items
  taskList.running = answer.running
  taskList.loaded = true
  return answer
}

let watcher = null

// After starting task `id`: the list is read again soon, and the task's end
// is announced even when it ends before the list shows it running.
export function pokeTasks(id) {
  watcher?.poke(id)
}

// Starts a long operation as a task of a fresh id: `send(taskId)` makes the
// request. Gives the id and the request's promise.
export function startTask(send) {
  const taskId = newTaskId()
  const request = send(taskId)
  pokeTasks(taskId)
  return { taskId, request }
}

// Reads the task list now and then (often while something runs) and calls
// `onEnded(task)` for each task seen running that has ended since, whatever
// page the operator is on. Gives a function that stops it.
export function watchTasks(onEnded) {
  let timer
  let stopped = false
  // Ids seen running, or started here, with when they were last seen so:
  // a request that never reached the panel is forgotten after a while.
  const running = new Map()
  async function tick() {
    try {
      const answer = await refreshTasks()
      const now = Date.now()
      for (const task of answer.items) {
        if (task.state === 'running') running.set(task.id, now)
        else if (running.delete(task.id)) onEnded(task)
      }
      for (const [id, seen] of running) if (now - seen > 120000) running.delete(id)
    } catch {
      // The next round tries again; a refused token logs out elsewhere.
    }
    if (!stopped) timer = setTimeout(tick, running.size ? 2000 : 15000)
  }
  tick()
  watcher = {
    poke(id) {
      if (id) running.set(id, Date.now())
      clearTimeout(timer)
      if (!stopped) timer = setTimeout(tick, 300)
    },
  }
  return () => {
    stopped = true
    clearTimeout(timer)
    watcher = null
  }
}

// Streams task `id`'s lines: onLine({at, text}) for each, then onEnd(summary).
// Reconnects after a dropped connection from the last line seen. Stop it
// with the controller's abort().
export function followTask(id, { onLine, onEnd }) {
  const controller = new AbortController()
  let seen = 0
  let ended = false
  async function connect() {
    const res = await api.request('GET', `/tasks/${encodeURIComponent(id)}/events`, {
      params: { after: seen },
      raw: true,
      signal: controller.signal,
    })
    const feed = createEventParser((event) => {
      const data = JSON.parse(event.data)
      if (event.type === 'line') {
        seen = Number(event.id ?? seen + 1)
        onLine?.(data)
      } else if (event.type === 'end') {
        ended = true
        onEnd?.(data)
      }
    })
    const reader = res.body.pipeThrough(new TextDecoderStream()).getReader()
    for (;;) {
      const { value, done } = await reader.read()
      if (done) break
      feed(value)
    }
  }
  ;(async () => {
    for (let attempt = 0; !ended && !controller.signal.aborted && attempt < 20; attempt++) {
      try {
        await connect()
      } catch {
        if (controller.signal.aborted) return
      }
      if (!ended) await new Promise((resolve) => setTimeout(resolve, 1000))
    }
  })()
  return controller
}
