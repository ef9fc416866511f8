// Whether the window is phone-sized, following it as it changes.
import { onBeforeUnmount, ref } from 'vue'

export const PHONE_QUERY = '(max-width: 768px)'

export function usePhone() {
  const media = window.matchMedia(PHONE_QUERY)
  const phone = ref(media.matches)
  const update = () => (phone.value = media.matches)
  media.addEventListener('change', update)
  onBeforeUnmount(() => media.removeEventListener('change', update))
  return phone
}
