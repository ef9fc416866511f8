// The event trail's vocabulary in the page.
export const objectTypes = {
  customer: '客户',
  server: '服务器',
  socks5: 'SK5',
  domain: '域名',
  node: '节点',
  subscriber: '订阅用户',
  fleet: '全部节点',
  system: '面板',
}

export const eventActions = {
  create: '创建',
  update: '修改',
  delete: '删除',
  batch: '批量创建',
  deploy: '部署',
  restart: '重启',
  stop: '停止',
  settings: '设置',
  sync: '同步流量',
  reset: '重置流量',
  test: '测试',
  'check-ip': 'IP 质量检测',
  init: '初始化',
  certificate: '证书',
  toggle: '启用/禁用',
  'refresh-token': '刷新订阅地址',
  'host-key': '清除主机密钥',
  'sync-all': '同步全部流量',
  'check-limits': '检查限额',
  'restart-all': '恢复已停止的节点',
  'restore-all-config': '恢复全部节点配置',
  'auto-stop': '自动停止',
  'auto-disable': '自动禁用',
  login: '登录',
  'change-password': '修改密码',
  backups: '备份',
  clear: '清理日志',
}

export const actionLabel = (action) => eventActions[action] ?? action
