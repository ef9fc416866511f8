// Failures of remote work as the operator reads them: the panel's Chinese
// text up to the raw output of a server, a proxy or a tool, with that raw
// output explained in a few words. The raw text stays available in full
// ("查看详情").
const explanations = [
  [/connection refused/i, '连接被拒绝（端口未开放或服务未运行）'],
  [/timed? ?out|timeout|超时/i, '连接超时，服务器没有响应'],
  [/authentication failed|permission denied|auth fail|认证失败/i, 'SSH 认证失败，请检查用户名和密码'],
  [/host key|主机密钥/i, '服务器的主机密钥与记录的不同（服务器重装后需清除主机密钥）'],
  [/no route to host|network is unreachable|网络不可达/i, '网络不可达'],
  [/name or service not known|could not resolve|temporary failure in name resolution/i, '域名无法解析'],
  [/sha-256 不匹配|checksum/i, 'Xray 安装脚本校验失败'],
  [/certbot|acme|let's encrypt|too many certificates/i, '证书签发失败'],
  [/no space left/i, '服务器磁盘已满'],
  [/command not found/i, '服务器缺少所需的命令'],
]

// Whether a piece of text is the panel's own words (Chinese, or an address
// or a number) rather than output of another program.
function ownWords(part) {
  const words = part.replace(/\b(SSH|Xray|SK5|TLS|WS|IP|SOCKS5|HTTP)\b/g, '')
  if (/[A-Za-z]{4,}/.test(words)) return false
  return /[\u4e00-\u9fff]/.test(part) || !/[A-Za-z]/.test(part)
}

// {summary, raw}: raw is null when the text has nothing beyond the panel's own words.
export function explainFailure(text) {
  const message = String(text ?? '')
  if (!message) return { summary: message, raw: null }
  const parts = message.split(/:\s+/)
  let own = 0
  while (own < parts.length && ownWords(parts[own])) own++
  if (own === parts.length) return { summary: message, raw: null }
  const found = explanations.find(([pattern]) => pattern.test(message))
  const lead = parts.slice(0, own).join('：')
  const plain = found ? found[1] : '远程执行失败'
  return { summary: lead ? `${lead}：${plain}` : plain, raw: message }
}
