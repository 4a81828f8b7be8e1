// Web links handed to the desktop's browser.
import { invoke } from './core';

export const openUrl = (url: string) => invoke<void>('plugin:opener|open_url', { url });
