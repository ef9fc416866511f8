// Server-Sent Events read from a streamed fetch body (EventSource cannot
// send the bearer header). Feed text as it arrives; whole events come out.
export function createEventParser(onEvent) {
  let buffer = ''
  let event = { type: 'message', data: [], id: undefined }

  function line(text) {
    if (text === '') {
      if (event.data.length) onEvent({ type: event.type, data: event.data.join('\n'), id: event.id })
      event = { type: 'message', data: [], id: undefined }
      return
    }
    if (text.startsWith(':')) return // a comment: the panel's keep-alive
    const colon = text.indexOf(':')
    const field = colon < 0 ? text : text.slice(0, colon)
    let value = colon < 0 ? '' : text.slice(colon + 1)
    if (value.startsWith(' ')) value = value.slice(1)
    if (field === 'event') event.type = value
    else if (field === 'data') event.data.push(value)
    else if (field === 'id') event.id = value
  }

  return (chunk) => {
    buffer += chunk
    let at
    while ((at = buffer.search(/\r\n|\r|\n/)) >= 0) {
      const text = buffer.slice(0, at)
      buffer = buffer.slice(at + (buffer.startsWith('\r\n', at) ? 2 : 1))
      line(text)
    }
  }
}
