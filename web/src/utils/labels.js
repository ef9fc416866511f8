// Chinese names and tag colours of the panel's enumeration values.

export const customerTypes = {
  live: '直播',
  short_video: '短视频',
  other: '其他',
}

const statuses = {
  running: ['运行中', 'success'],
  stopped: ['已停止', 'default'],
  error: ['异常', 'error'],
  deploying: ['部署中', 'info'],
  unknown: ['未知', 'default'],
  online: ['在线', 'success'],
  offline: ['离线', 'error'],
  available: ['可用', 'success'],
  unavailable: ['不可用', 'error'],
  active: ['正常', 'success'],
  disabled: ['已禁用', 'default'],
  expired: ['已过期', 'warning'],
  traffic_exceeded: ['流量超限', 'warning'],
}

export function statusLabel(value) {
  return statuses[value]?.[0] ?? value ?? '-'
}

export function statusType(value) {
  return statuses[value]?.[1] ?? 'default'
}

export const riskLabels = {
  low: ['低风险', 'success'],
  medium: ['中风险', 'warning'],
  high: ['高风险', 'error'],
  unknown: ['未知', 'default'],
}

export const ipTypes = {
  residential: '住宅IP',
  datacenter: '机房IP',
  proxy: '代理IP',
  mobile: '移动网络',
  unknown: '未知',
}

export const protocols = {
  'vless-reality': 'VLESS Reality',
  'vless-tls-ws': 'VLESS TLS WS',
}

export const initSteps = [
  { value: 'update_system', label: '更新系统', byDefault: true },
  { value: 'install_tools', label: '安装常用工具', byDefault: true },
  { value: 'set_timezone', label: '设置时区', byDefault: true },
  { value: 'enable_bbr', label: '启用BBR加速', byDefault: true },
  { value: 'optimize_kernel', label: '优化内核参数', byDefault: true },
  { value: 'setup_firewall', label: '配置防火墙', byDefault: false },
  { value: 'secure_ssh', label: 'SSH安全配置', byDefault: false },
  { value: 'install_xray', label: '安装Xray', byDefault: true },
]
