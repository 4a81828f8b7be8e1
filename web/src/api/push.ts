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
}

/** What a save sends: an empty password keeps the stored one. */
export interface PushSettingsInput extends Omit<PushSettingsView, 'hasSmtpPassword' | 'hasWebdavPassword'> {
  smtpPassword: string;
  webdavPassword: string;
}

export interface HttpPushStatus {
  running: boolean;
  port: number;
  url: string;
  lanIp: string;
  rootDir: string;
  files: number;
}

export const getPushSettings = () => invoke<PushSettingsView>('get_push_settings');
export const savePushSettings = (settings: PushSettingsInput) =>
  invoke<PushSettingsView>('save_push_settings', { settings });
export const pushKindle = (filePath: string) => invoke<string>('push_kindle', { filePath });
export const pushWebdav = (filePath: string) => invoke<string>('push_webdav', { filePath });
/** An empty password tests with the stored one. */
export const testWebdav = (url: string, user: string, password: string) =>
  invoke<string>('test_webdav', { url, user, password });
export const startHttpPush = (port: number | null, dir: string | null) =>
  invoke<HttpPushStatus>('start_http_push', { port, dir });
export const stopHttpPush = () => invoke<HttpPushStatus>('stop_http_push');
export const httpPushStatus = () => invoke<HttpPushStatus>('http_push_status');
