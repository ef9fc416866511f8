// Which rows have a long operation running, so that their buttons show it
// while the rest of the page stays usable.
import { reactive } from 'vue'

export function useBusy() {
  const running = reactive(new Set())
  const key = (id, what) => `${what}:${id}`
  return {
    is: (id, what) => running.has(key(id, what)),
    any: (what) => [...running].some((k) => k.startsWith(`${what}:`)),
    async during(id, what, work) {
      running.add(key(id, what))
      try {
        return await work()
      } finally {
        running.delete(key(id, what))
      }
    },
  }
}
