import type { UpdateSettings } from '../../api';

/**
 * Automatic checks run at most once a day, and only when the user switched
 * them on and configured a server: nothing goes to the network unasked.
 */
export function shouldAutoCheck(s: UpdateSettings, now: Date): boolean {
  if (!s.autoCheck || !s.baseUrl.trim()) return false;
  if (!s.lastCheckedAt) return true;
  const last = Date.parse(s.lastCheckedAt);
  if (Number.isNaN(last)) return true;
  return now.getTime() - last >= 24 * 60 * 60 * 1000;
}
