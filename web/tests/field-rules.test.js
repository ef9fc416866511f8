import { describe, expect, it } from 'vitest'
import { splitFieldErrors } from '../src/utils/field-errors.js'
import { domainProblem, isAddress, normalizeDomain, normalizePastedServer } from '../src/utils/rules.js'

describe('refusals by field', () => {
  const paths = ['name', 'ssh_port', 'domain', 'old_password']
  it.each([
    [
      '422 entries go to the field their loc ends in, in Chinese',
      { status: 422, detail: [{ type: 'less_than_equal', loc: ['body', 'ssh_port'], msg: 'Input should be…', ctx: { le: 65535 } }] },
      { fields: { ssh_port: '不能大于 65535' }, rest: false },
    ],
    [
      'an entry no field takes is left for the message',
      { status: 422, detail: [{ type: 'missing', loc: ['body', 'name'] }, { type: 'missing', loc: ['query', 'page'] }] },
      { fields: { name: '必填' }, rest: true },
    ],
    ['a 400 text that names a field', { status: 400, detail: '域名已存在' }, { fields: { domain: '域名已存在' }, rest: false }],
    ['a 400 text of no field', { status: 400, detail: '该服务器下有节点，无法删除' }, { fields: {}, rest: true }],
    ['a failure without detail', { status: 0, detail: null }, { fields: {}, rest: true }],
  ])('%s', (_name, error, expected) => {
    expect(splitFieldErrors(error, paths)).toEqual(expected)
  })
})

describe('addresses and domains', () => {
  it.each([
    ['203.0.113.10', true],
    ['relay.example.com', true],
    ['2001:db8::1', true],
    ['not-an-ip!!', false],
    ['256.1.1.1', false],
    ['1.2.3', false],
    ['', false],
  ])('address %j → %s', (value, ok) => expect(isAddress(value)).toBe(ok))

  it.each([
    ['  Www.Example.COM ', null],
    ['https://Www.Example.com/ path', '只填写域名，不要带 http:// 或 https://'],
    ['example.com/path', '只填写域名，不要带路径'],
    ['exa mple.com', '域名不能包含空格'],
    ['localhost', '域名格式不正确，例如 node1.example.com'],
    ['   ', '请输入域名'],
  ])('domain %j → %s', (value, problem) => expect(domainProblem(value)).toBe(problem))

  it('stores a domain trimmed and in lower case', () => expect(normalizeDomain(' Www.Example.COM ')).toBe('www.example.com'))

  it('reads a pasted full-width colon and address label as the panel reader expects', () => {
    expect(normalizePastedServer('IP地址：1.2.3.4 服务器IP：5.6.7.8')).toBe('IP:1.2.3.4 IP:5.6.7.8')
  })
})
