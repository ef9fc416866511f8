import { createClient } from './client.js'

export const api = createClient()
export { ApiError } from './client.js'
