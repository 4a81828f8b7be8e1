import { describe, expect, it } from 'vitest';
import { changedFields, settingsToSave } from '../src/pages/push/settingsEdit';
import type { PushSettingsInput, PushSettingsView } from '../src/api/push';

const read: PushSettingsView = {
  kindleEmail: 'a@kindle.com', kindleSenderEmail: '', smtpHost: 'smtp.x', smtpPort: 465, smtpUser: 'u',
  hasSmtpPassword: true, webdavUrl: '', webdavDir: '', webdavUser: '', hasWebdavPassword: false,
  httpPort: 9001, httpAutoStart: false, passwordStore: 'file',
};
const formOf = (v: PushSettingsView): PushSettingsInput => ({
  kindleEmail: v.kindleEmail, kindleSenderEmail: v.kindleSenderEmail, smtpHost: v.smtpHost, smtpPort: v.smtpPort,
  smtpUser: v.smtpUser, smtpPassword: '', webdavUrl: v.webdavUrl, webdavDir: v.webdavDir, webdavUser: v.webdavUser,
  webdavPassword: '', httpPort: v.httpPort, httpAutoStart: v.httpAutoStart,
});

describe('saving the push settings', () => {
  it('puts only what the user changed over what is stored now', () => {
    // Another process saved a port and a host after this page read them.
    const now = { ...read, httpPort: 9100, smtpHost: 'smtp.y' };
    const form = { ...formOf(read), kindleEmail: 'b@kindle.com', smtpPassword: 'secret' };
    expect(changedFields(read, form)).toEqual({ kindleEmail: 'b@kindle.com', smtpPassword: 'secret' });
    expect(settingsToSave(read, form, now)).toEqual({
      ...formOf(now), kindleEmail: 'b@kindle.com', smtpPassword: 'secret',
    });
  });

  it('sends the stored settings back unchanged when nothing was edited', () => {
    const now = { ...read, httpPort: 9100 };
    expect(changedFields(read, formOf(read))).toEqual({});
    expect(settingsToSave(read, formOf(read), now)).toEqual(formOf(now));
  });
});
