import { describe, expect, it } from 'vitest';
import { shouldAutoCheck } from '../src/pages/settings/updateSchedule';
import type { UpdateSettings } from '../src/api';

const base: UpdateSettings = {
  autoCheck: true, autoDownload: true, baseUrl: 'https://x/', currentVersion: '3.0.6',
  lastCheckedAt: null, lastVersion: null,
};
const now = new Date('2026-12-14T12:00:00Z');

describe('automatic update checks', () => {
  it('run once a day when switched on', () => {
    expect(shouldAutoCheck(base, now)).toBe(true);
    expect(shouldAutoCheck({ ...base, lastCheckedAt: '2026-12-14T02:00:00Z' }, now)).toBe(false);
    expect(shouldAutoCheck({ ...base, lastCheckedAt: '2026-12-13T11:59:59Z' }, now)).toBe(true);
    expect(shouldAutoCheck({ ...base, lastCheckedAt: 'garbage' }, now)).toBe(true);
    expect(shouldAutoCheck({ ...base, autoCheck: false }, now)).toBe(false);
    expect(shouldAutoCheck({ ...base, baseUrl: '' }, now)).toBe(false);
  });
});
