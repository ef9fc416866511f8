// Why the operator is on the login page again: set when the panel refused
// the stored token (it expired, or a password change or "退出其他登录"
// elsewhere ended it), shown once by the login page.
import { ref } from 'vue'

export const sessionNotice = ref('')

export function noticeSessionEnded() {
  sessionNotice.value = '登录已过期，请重新登录'
}

// The notice, once: the next visit of the login page starts clean.
export function takeSessionNotice() {
  const text = sessionNotice.value
  sessionNotice.value = ''
  return text
}
