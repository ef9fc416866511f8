import { createRouter, createWebHistory } from 'vue-router'
import { api } from './api/index.js'

export const pages = [
  { path: '/dashboard', name: 'dashboard', title: '仪表盘', component: () => import('./views/DashboardView.vue') },
  { path: '/customers', name: 'customers', title: '客户管理', component: () => import('./views/CustomersView.vue') },
  { path: '/servers', name: 'servers', title: '服务器管理', component: () => import('./views/ServersView.vue') },
  { path: '/socks5', name: 'socks5', title: 'SK5管理', component: () => import('./views/Socks5View.vue') },
  { path: '/domains', name: 'domains', title: '域名管理', component: () => import('./views/DomainsView.vue') },
  { path: '/nodes', name: 'nodes', title: '节点管理', component: () => import('./views/NodesView.vue') },
  { path: '/subscribers', name: 'subscribers', title: '订阅用户', component: () => import('./views/SubscribersView.vue') },
  { path: '/events', name: 'events', title: '事件记录', component: () => import('./views/EventsView.vue') },
  { path: '/logs', name: 'logs', title: '日志管理', component: () => import('./views/LogsView.vue') },
  { path: '/account', name: 'account', title: '账户安全', component: () => import('./views/AccountView.vue') },
]

export const router = createRouter({
  history: createWebHistory(),
  routes: [
    { path: '/login', name: 'login', component: () => import('./views/LoginView.vue'), meta: { public: true, title: '登录' } },
    {
      path: '/',
      component: () => import('./layouts/MainLayout.vue'),
      redirect: '/dashboard',
      children: pages.map(({ title, ...page }) => ({ ...page, meta: { title } })),
    },
    { path: '/:pathMatch(.*)*', redirect: '/dashboard' },
  ],
})

router.beforeEach((to) => {
  if (!to.meta.public && !api.isLoggedIn()) return { name: 'login', query: { redirect: to.fullPath } }
  if (to.name === 'login' && api.isLoggedIn()) return { path: '/dashboard' }
  return true
})

router.afterEach((to) => {
  document.title = to.meta.title ? `${to.meta.title} - Velmora` : 'Velmora'
})
