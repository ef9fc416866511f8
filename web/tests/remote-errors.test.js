import { describe, expect, it } from 'vitest'
import { explainFailure } from '../src/utils/remote-errors.js'

describe('remote failures', () => {
  it('explains the raw output in Chinese and keeps it in full', () => {
    const cases = [
      ['部署失败: 部署脚本执行失败: 连接失败: Connection refused', '部署失败：部署脚本执行失败：连接失败：连接被拒绝（端口未开放或服务未运行）'],
      ['证书申请失败: 东京1: certbot: Error: too many certificates already issued', '证书申请失败：东京1：证书签发失败'],
      ['初始化失败: ssh: handshake failed: Authentication failed', '初始化失败：SSH 认证失败，请检查用户名和密码'],
      ['Socket error: unexpected reply', '远程执行失败'],
      ['127.0.0.1:1: 连接失败: Connection refused', '127.0.0.1:1：连接失败：连接被拒绝（端口未开放或服务未运行）'],
    ]
    for (const [text, summary] of cases) {
      expect(explainFailure(text)).toEqual({ summary, raw: text })
    }
  })

  it('leaves the panel\'s own words alone', () => {
    for (const text of ['客户不存在', 'TLS-WS 节点需要绑定域名', '该域名已存在', '']) {
      expect(explainFailure(text)).toEqual({ summary: text, raw: null })
    }
  })
})
