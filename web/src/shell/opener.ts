// Links and paths handed to the desktop.
import { invoke } from './core';

export const openUrl = (url: string) => invoke<void>('plugin:opener|open_url', { url });
export const openPath = (path: string) => invoke<void>('plugin:opener|open_path', { path });
