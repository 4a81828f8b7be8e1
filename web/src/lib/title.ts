// The window's title names the page shown, so the desktop's window list (and
// the window tests) can tell which page is open.
import { appWindow } from '../shell/window';
import { inShell } from '../shell/core';

export const PRODUCT = 'Kordo书籍制作';

export function setPageTitle(page: string): void {
  if (!inShell()) return;
  void appWindow.setTitle(page ? `${page} - ${PRODUCT}` : PRODUCT).catch(() => undefined);
}
