// What a save of the push settings sends: the settings as stored now, with
// only the fields the user changed on this page put over them, so that what
// another window or process saved meanwhile is not overwritten by the values
// this page happened to read.
import type { PushSettingsInput, PushSettingsView } from '../../api/push';

type Field = keyof PushSettingsInput;

/** The fields of `form` that differ from the settings the page read. */
export function changedFields(read: PushSettingsView, form: PushSettingsInput): Partial<PushSettingsInput> {
  const out: Partial<Record<Field, unknown>> = {};
  for (const key of Object.keys(form) as Field[]) {
    // A typed password is always a change: the page never reads them.
    const before = key === 'smtpPassword' || key === 'webdavPassword' ? '' : read[key as keyof PushSettingsView];
    if (form[key] !== before) out[key] = form[key];
  }
  return out as Partial<PushSettingsInput>;
}

/** The record to save: the stored settings now, the user's changes over them. */
export function settingsToSave(read: PushSettingsView, form: PushSettingsInput, now: PushSettingsView): PushSettingsInput {
  return {
    kindleEmail: now.kindleEmail, kindleSenderEmail: now.kindleSenderEmail, smtpHost: now.smtpHost,
    smtpPort: now.smtpPort, smtpUser: now.smtpUser, webdavUrl: now.webdavUrl, webdavDir: now.webdavDir,
    webdavUser: now.webdavUser, httpPort: now.httpPort, httpAutoStart: now.httpAutoStart,
    smtpPassword: '', webdavPassword: '',
    ...changedFields(read, form),
  };
}
