import { describe, expect, it } from 'vitest'
import { createEventParser } from '../src/utils/sse.js'

describe('event stream parser', () => {
  it('gives whole events however the text is cut into chunks', () => {
    const text =
      'id: 1\nevent: line\ndata: {"text":"[*] 使用端口 443"}\n\n' +
      ': keep-alive\n\n' +
      'event: end\ndata: {"state":\ndata: "succeeded"}\n\n'
    const whole = []
    createEventParser((e) => whole.push(e))(text)
    expect(whole).toEqual([
      { type: 'line', data: '{"text":"[*] 使用端口 443"}', id: '1' },
      { type: 'end', data: '{"state":\n"succeeded"}', id: undefined },
    ])
    // Byte by byte, and in uneven pieces, the same events come out.
    for (const size of [1, 3, 7]) {
      const events = []
      const feed = createEventParser((e) => events.push(e))
      for (let i = 0; i < text.length; i += size) feed(text.slice(i, i + size))
      expect(events).toEqual(whole)
    }
  })

  it('waits for the blank line that ends an event', () => {
    const events = []
    const feed = createEventParser((e) => events.push(e))
    feed('event: line\r\ndata: a\r\n')
    expect(events).toEqual([])
    feed('\r\n')
    expect(events).toEqual([{ type: 'line', data: 'a', id: undefined }])
  })
})
