import { createApp } from 'vue'
import App from './App.vue'
import { router } from './router.js'
import { api } from './api/index.js'
import { noticeSessionEnded } from './utils/session.js'

api.setUnauthorizedHandler(() => {
  noticeSessionEnded()
  const current = router.currentRoute.value
  if (current.name !== 'login') router.replace({ name: 'login', query: { redirect: current.fullPath } })
})

createApp(App).use(router).mount('#app')
