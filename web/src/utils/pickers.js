// What a picker of customers, servers, SK5s, domains or nodes asks the panel
// for, and what it shows of each row so that the operator can tell rows apart.
import { formatDate } from './format.js'
import { statusLabel } from './labels.js'

// SK5s that work come first; untested ones, then failed ones, after them.
const proxyRank = { available: 0, unknown: 1, unavailable: 2 }
const proxyMark = { unknown: ['未测试', 'untested'], unavailable: ['不可用', 'unavailable'] }

export const pickerKinds = {
  customer: {
    path: '/customers',
    label: (c) => c.name,
    context: (c) => [c.contact, c.expire_at ? `到期 ${formatDate(c.expire_at)}` : '长期有效'],
  },
  server: {
    path: '/servers',
    label: (s) => s.name,
    context: (s) => [statusLabel(s.status), s.ip, `${s.node_count ?? 0} 个节点`],
  },
  socks5: {
    path: '/socks5',
    label: (p) => `${p.ip}:${p.port}`,
    context: (p) => [
      p.status === 'available' ? statusLabel(p.status) : null,
      p.latency ? `${p.latency} ms` : null,
      p.username ? `用户 ${p.username}` : null,
      p.region,
      p.remark,
    ],
    mark: (p) => proxyMark[p.status] ?? null,
    rank: (p) => proxyRank[p.status] ?? 1,
  },
  domain: {
    path: '/domains',
    label: (d) => d.domain,
    context: (d) => [d.customer_name],
  },
  node: {
    path: '/nodes',
    label: (n) => n.name,
    context: (n) => [`${n.server_ip}:${n.listen_port}`, n.customer_name, statusLabel(n.status)],
  },
}

// The options of one answer's rows, in the order the kind offers them.
export function pickerOptions(kind, rows) {
  const k = pickerKinds[kind]
  const options = rows.map((item, index) => ({
    value: item.id,
    label: k.label(item),
    context: k.context(item).filter((part) => part !== null && part !== undefined && part !== '').join(' · '),
    mark: k.mark?.(item) ?? null,
    rank: k.rank?.(item) ?? 0,
    index,
    item,
  }))
  return options.sort((a, b) => a.rank - b.rank || a.index - b.index)
}
