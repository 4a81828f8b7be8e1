// Push: settings with write-only passwords, Kindle mail, WebDAV and the LAN
// download server.
import { invoke } from '../shell/core';

/** The settings as the program answers them: passwords only as flags. */
export interface PushSettingsView {
  kindleEmail: string;
  kindleSenderEmail: string;
  smtpHost: string;
  smtpPort: number;
  smtpUser: string;
  hasSmtpPassword: boolean;
  webdavUrl: string;
  webdavDir: string;
  webdavUser: string;
  hasWebdavPassword: boolean;
  httpPort: number;
  httpAutoStart: boolean;
  /** Where the passwords are kept: the desktop's keyring, or a file in the data folder. */
  passwordStore: 'keyring' | 'file';
}

/** What a save sends: an empty password keeps the stored one. */
export interface PushSettingsInput
  extends Omit<PushSettingsView, 'hasSmtpPassword' | 'hasWebdavPassword' | 'passwordStore'> {
  smtpPassword: string;
  webdavPassword: string;
}

/** Stored passwords a save drops. */
export interface ForgetPasswords {
  forgetSmtpPassword?: boolean;
  forgetWebdavPassword?: boolean;
}

export interface HttpPushStatus {
  running: boolean;
  port: number;
  /** While running: the address with this start's random code, "http://IP:PORT/CODE/". */
  url: string;
  lanIp: string;
  rootDir: string;
  files: number;
}

export const getPushSettings = () => invoke<PushSettingsView>('get_push_settings');
export const savePushSettings = (settings: PushSettingsInput, forget: ForgetPasswords = {}) =>
  invoke<PushSettingsView>('save_push_settings', { settings, ...forget });
export const pushKindle = (filePath: string) => invoke<string>('push_kindle', { filePath });
export const pushWebdav = (filePath: string) => invoke<string>('push_webdav', { filePath });
/** An empty password tests with the stored one. */
export const testWebdav = (url: string, user: string, password: string) =>
  invoke<string>('test_webdav', { url, user, password });
export const startHttpPush = (port: number | null, dir: string | null) =>
  invoke<HttpPushStatus>('start_http_push', { port, dir });
export const stopHttpPush = () => invoke<HttpPushStatus>('stop_http_push');
export const httpPushStatus = () => invoke<HttpPushStatus>('http_push_status');
